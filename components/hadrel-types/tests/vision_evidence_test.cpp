#include <hadrel_types/vision_evidence.hpp>

#include <gtest/gtest.h>

namespace hadrel::types {
namespace vision_evidence_test_detail {

using Json = nlohmann::json;
using Failures = std::vector<std::string>;

Json complete_object() {
  return Json{{"summary", "A chart"},
              {"ocr", {{"fullText", "Sales 2024"}, {"lines", Json::array({{{"text", "Sales"}, {"language", "en"}}})}}},
              {"layout", {{"regions", Json::array({{{"type", "title"}, {"readingOrder", 1}, {"text", "Sales"}}})}}},
              {"semantics",
               {{"scene", "bar chart"},
                {"intent", ""},
                {"entities", Json::array({{{"name", "Q1"}, {"type", "bar"}, {"evidence", "tallest"}}})},
                {"relations", Json::array({{{"subject", "Q1"}, {"predicate", "exceeds"}, {"object", "Q2"}}})}}},
              {"visual", {{"dominantColors", {"red"}}, {"style", "flat"}, {"notes", {"n"}}}},
              {"uncertainty", {"axis units"}}};
}

Failures failures_of(std::string_view reply) {
  const auto r = parse_vision_evidence(reply);
  return r ? Failures{} : r.error();
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

}  // namespace vision_evidence_test_detail

using vision_evidence_test_detail::complete_object;
using vision_evidence_test_detail::failures_of;
using vision_evidence_test_detail::Failures;
using vision_evidence_test_detail::Json;
using vision_evidence_test_detail::repeat;

TEST(ExtractJsonObject, FindsTheObject) {
  const std::string obj = R"({"a":1})";
  for (const std::string& reply : {obj, "  " + obj + "\n", "```json\n" + obj + "\n```", "```JSON" + obj + "```",
                                   "Here:\n```\n" + obj + "\n```\nDone", "Sure! " + obj + " Hope it helps."}) {
    const auto found = extract_json_object(reply);
    ASSERT_TRUE(found.has_value()) << reply;
    EXPECT_EQ((*found)["a"], 1) << reply;
  }
  for (const std::string& reply : {std::string("no json here"), std::string("[1,2]"), std::string("\"text\""),
                                   std::string("42"), std::string(R"(first {"a":1} then {"b":2})")}) {
    EXPECT_FALSE(extract_json_object(reply).has_value()) << reply;
  }
}

TEST(ParseVisionEvidence, CompleteObject) {
  const auto r = parse_vision_evidence("```json\n" + complete_object().dump() + "\n```");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->summary, "A chart");
  EXPECT_EQ(r->ocr_full_text, "Sales 2024");
  ASSERT_EQ(r->ocr_lines.size(), 1U);
  EXPECT_EQ(r->ocr_lines[0].language, "en");
  ASSERT_EQ(r->layout_regions.size(), 1U);
  EXPECT_EQ(r->layout_regions[0].reading_order, 1);
  EXPECT_EQ(r->scene, "bar chart");
  EXPECT_EQ(r->intent, std::nullopt);  // empty counts as absent
  EXPECT_EQ(r->entities.at(0).evidence, "tallest");
  EXPECT_EQ(r->relations.at(0).object, "Q2");
  EXPECT_EQ(r->dominant_colors, Failures{"red"});
  EXPECT_EQ(r->style, "flat");
  EXPECT_EQ(r->uncertainty, Failures{"axis units"});
}

TEST(ParseVisionEvidence, OptionalPartsAndAliases) {
  Json obj = complete_object();
  obj["ocr"] = {{"full_text", "t"}};
  obj["layout"]["regions"][0].erase("readingOrder");
  obj["layout"]["regions"][0]["reading_order"] = -3;
  obj["semantics"] = {{"scene", "s"}, {"relations", "not a list"}};
  obj["visual"] = "plain";
  obj.erase("uncertainty");
  auto r = parse_vision_evidence(obj.dump());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ocr_full_text, "t");
  EXPECT_TRUE(r->ocr_lines.empty());
  EXPECT_EQ(r->layout_regions.at(0).reading_order, -3);
  EXPECT_TRUE(r->entities.empty());
  EXPECT_TRUE(r->relations.empty());
  EXPECT_TRUE(r->dominant_colors.empty() && r->notes.empty());
  EXPECT_EQ(r->style, std::nullopt);

  obj = complete_object();
  obj["visual"] = {{"dominant_colors", {"red", 3, "", "blue"}}};
  obj["ocr"]["lines"] = Json::array({{{"text", ""}}});
  r = parse_vision_evidence(obj.dump());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dominant_colors, (Failures{"red", "", "blue"}));
  EXPECT_EQ(r->ocr_lines.at(0).text, "");

  // The first present name decides; a wrong type there does not fall back to the alias.
  obj = complete_object();
  obj["ocr"] = {{"fullText", 5}, {"full_text", "t"}};
  EXPECT_EQ(failures_of(obj.dump()), Failures{"fullText"});
}

TEST(ParseVisionEvidence, FailurePaths) {
  EXPECT_EQ(failures_of("nothing to see"), Failures{"(root)"});
  EXPECT_EQ(failures_of("[1]"), Failures{"(root)"});
  EXPECT_EQ(failures_of("{}"), (Failures{"summary", "ocr", "layout", "semantics"}));

  const Json bad = {{"summary", 5},
                    {"ocr", {{"lines", Json::array({1, {{"x", 1}}})}}},
                    {"layout", {{"regions", Json::array({{{"readingOrder", "1"}}, 2})}}},
                    {"semantics",
                     {{"entities", Json::array({{{"type", "t"}}})}, {"relations", Json::array({{{"subject", "s"}}})}}},
                    {"uncertainty", "u"}};
  EXPECT_EQ(failures_of(bad.dump()),
            (Failures{"summary", "fullText", "ocr.lines[0]", "text", "type", "readingOrder", "text",
                      "layout.regions[1]", "scene", "name", "predicate", "object", "uncertainty"}));

  Json obj = complete_object();
  obj["summary"] = "";
  obj["semantics"].erase("scene");
  EXPECT_EQ(failures_of(obj.dump()), Failures{"scene"});
  obj["semantics"]["scene"] = "s";
  EXPECT_EQ(failures_of(obj.dump()), Failures{"summary"});
  obj["summary"] = " ";  // blanks count as text
  EXPECT_TRUE(parse_vision_evidence(obj.dump()).has_value());
}

TEST(ParseVisionEvidence, ReadingOrderMustBeInt64) {
  for (const char* order : {"2.0", "\"2\"", "9223372036854775808", "null"}) {
    Json obj = complete_object();
    obj["layout"]["regions"][0]["readingOrder"] = Json::parse(order);
    EXPECT_EQ(failures_of(obj.dump()), Failures{"readingOrder"}) << order;
  }
  Json obj = complete_object();
  obj["layout"]["regions"][0]["readingOrder"] = Json::parse("9223372036854775807");
  EXPECT_TRUE(parse_vision_evidence(obj.dump()).has_value());
}

TEST(ParseVisionEvidence, CutsToLimits) {
  Json obj = complete_object();
  obj["summary"] = repeat("é", 305);
  obj["ocr"]["fullText"] = repeat("x", 900);
  obj["ocr"]["lines"] = Json::array();
  for (int i = 0; i < 45; ++i) obj["ocr"]["lines"].push_back({{"text", std::to_string(i)}});
  auto regions = Json::array();
  for (int i = 0; i < 15; ++i) regions.push_back({{"type", "t"}, {"readingOrder", i}, {"text", "x"}});
  obj["layout"]["regions"] = regions;
  auto entities = Json::array();
  for (int i = 0; i < 20; ++i) entities.push_back({{"name", "n"}, {"type", "t"}});
  obj["semantics"]["entities"] = entities;
  auto relations = Json::array();
  for (int i = 0; i < 15; ++i) relations.push_back({{"subject", "a"}, {"predicate", "b"}, {"object", "c"}});
  obj["semantics"]["relations"] = relations;
  auto ten = Json::array();
  for (int i = 0; i < 10; ++i) ten.push_back(std::to_string(i));
  obj["visual"] = {{"dominantColors", ten}, {"notes", ten}};
  obj["uncertainty"] = ten;

  const auto r = parse_vision_evidence(obj.dump());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->summary, repeat("é", 300));
  EXPECT_EQ(r->ocr_full_text.size(), 800U);
  EXPECT_EQ(r->ocr_lines.size(), 40U);
  EXPECT_EQ(r->ocr_lines.back().text, "39");
  EXPECT_EQ(r->layout_regions.size(), 12U);
  EXPECT_EQ(r->entities.size(), 16U);
  EXPECT_EQ(r->relations.size(), 12U);
  EXPECT_EQ(r->dominant_colors.size(), 8U);
  EXPECT_EQ(r->notes.size(), 8U);
  EXPECT_EQ(r->uncertainty.size(), 6U);
}

TEST(TruncateChars, CountsScalarValues) {
  EXPECT_EQ(truncate_chars("héllo", 2), "hé");
  EXPECT_EQ(truncate_chars("héllo", 5), "héllo");
  EXPECT_EQ(truncate_chars("héllo", 50), "héllo");
  EXPECT_EQ(truncate_chars("😀😀", 1), "😀");
  EXPECT_EQ(truncate_chars("abc", 0), "");
}

}  // namespace hadrel::types
