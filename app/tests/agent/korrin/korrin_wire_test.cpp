#include <hadrel_lib/agent/korrin/korrin_wire.hpp>

#include <gtest/gtest.h>

namespace hadrel::app::agent_korrin {
namespace {

KorrinRequest request_with(std::vector<std::string> names) {
  KorrinRequest request;
  request.state = {{"task", "t"}};
  for (auto& name : names) request.questions.push_back(KorrinQuestion{name, "select", "pick", {{"a", "A"}, {"b", "B"}}});
  return request;
}

TEST(KorrinWire, EndpointPathFollowsTheBasePath) {
  struct Case {
    std::string base;
    std::string url;
  } cases[] = {
      {"https://k.example", "https://k.example/v1/korrin"},
      {"https://k.example/", "https://k.example/v1/korrin"},
      {"https://k.example/v1", "https://k.example/v1/korrin"},
      {"https://k.example/api/V1/", "https://k.example/api/V1/korrin"},
      {"https://k.example/api", "https://k.example/api/v1/korrin"},
      {"not a url", "not a url/v1/korrin"},
  };
  for (const auto& c : cases) EXPECT_EQ(korrin_endpoint_url(c.base), c.url) << c.base;
}

TEST(KorrinWire, ErrorBodyMessage) {
  EXPECT_EQ(korrin_error_body_message("  \n"), "empty error body");
  EXPECT_EQ(korrin_error_body_message("  busy  "), "busy");
  const std::string long_body(1000, 'x');
  EXPECT_EQ(korrin_error_body_message(long_body), std::string(400, 'x') + "…");
  // Cut at 400 characters, never inside one.
  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "错";
  const std::string cut = korrin_error_body_message(wide);
  EXPECT_EQ(cut.size(), 400 * 3 + std::string("…").size());
}

TEST(KorrinWire, RetryAfterCountsOnlyWholeSeconds) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {"120", 120},  {" +7 ", 7}, {"0", 0}, {"1.5", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"-1", std::nullopt}, {"", std::nullopt}, {"99999999999999999999999", std::nullopt}, {"5\x01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(korrin_retry_after_seconds(c.value), c.seconds) << c.value;
}

TEST(KorrinWire, RequestBodyShapeAndMaxLen) {
  auto request = request_with({"tool", "skill"});
  request.model = "m";
  auto body = korrin_request_body(request, std::nullopt);
  ASSERT_TRUE(body.has_value());
  auto parsed = nlohmann::ordered_json::parse(*body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "state", "questions"}));
  EXPECT_EQ(parsed["questions"].begin().key(), "tool");
  EXPECT_EQ(parsed["questions"]["tool"]["type"], "select");
  EXPECT_EQ(parsed["questions"]["tool"]["criteria"][1]["id"], "b");
  EXPECT_FALSE(parsed.contains("max_len"));
  auto limited = nlohmann::json::parse(*korrin_request_body(request, 512));
  EXPECT_EQ(limited["max_len"], 512);
}

TEST(KorrinWire, TextThatIsNotUtf8CannotBeSerialised) {
  auto request = request_with({"tool"});
  request.questions[0].instructions = "bad \xff text";
  auto body = korrin_request_body(request, std::nullopt);
  ASSERT_FALSE(body.has_value());
  EXPECT_FALSE(body.error().empty());
}

TEST(KorrinWire, DecodesAnswersUsageAndModel) {
  auto decoded = korrin_decode_response(
      R"({"answers":{"tool":{"type":"select","choice":"a","probability":0.7,"probabilities":{"a":0.7,"b":0.3}},
          "skill":{"choice":"b","probability":"high"}},"usage":{"input_tokens":12,"output_tokens":3},"model":"k1"})");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->model, "k1");
  ASSERT_TRUE(decoded->usage.has_value());
  EXPECT_EQ(decoded->usage->input_tokens, 12u);
  EXPECT_EQ(decoded->answers.at("tool").choice, "a");
  EXPECT_EQ(decoded->answers.at("tool").probabilities.size(), 2u);
  EXPECT_FALSE(decoded->answers.at("skill").probability.has_value());
  EXPECT_FALSE(korrin_decode_response("<html>").has_value());
  EXPECT_FALSE(korrin_decode_response("[1]").has_value());
  EXPECT_FALSE(korrin_decode_response(R"({"answers":[]})").has_value());
}

TEST(KorrinWire, ReplyChecks) {
  KorrinResponse reply;
  reply.answers["tool"] = KorrinAnswer{"select", "a", 0.9, {}, {}, {}};
  reply.answers["skill"] = KorrinAnswer{"select", std::nullopt, 0.9, {}, {}, {}};

  auto none = korrin_check_independent_reply(KorrinRequest{}, reply);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), (KorrinError{"korrin 请求没有 questions", 200, false}));

  auto independent = korrin_check_independent_reply(request_with({"tool", "skill"}), reply);
  ASSERT_TRUE(independent.has_value());
  EXPECT_EQ(independent->answers.size(), 1u);

  auto whole = korrin_check_reply(request_with({"tool", "skill"}), reply);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().status, 200);

  KorrinResponse empty;
  auto invalid = korrin_check_independent_reply(request_with({"tool"}), empty);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message, "korrin 没有合法的独立建议");
}

TEST(KorrinWire, BudgetWeighsNonAsciiSixTimes) {
  KorrinRequest ascii = request_with({});
  ascii.state = {{"task", std::string(10000, 'a')}};
  EXPECT_TRUE(korrin_request_within_budget(ascii));
  ascii.state = {{"task", std::string(11000, 'a')}};
  EXPECT_FALSE(korrin_request_within_budget(ascii));
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "任";
  KorrinRequest chinese = request_with({});
  chinese.state = {{"task", wide}};
  EXPECT_FALSE(korrin_request_within_budget(chinese));  // 12000 / 3 = 4000 > 3600
}

TEST(KorrinWire, UrlParts) {
  auto parts = korrin_url_parts("HTTPS://User:pw@K.Example./v1/?q=1#f");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->scheme, "https");
  EXPECT_EQ(parts->host, "k.example.");
  EXPECT_EQ(parts->port, "443");
  EXPECT_TRUE(parts->has_user && parts->has_password && parts->has_query && parts->has_fragment);
  EXPECT_FALSE(korrin_url_parts("").has_value());
}

}  // namespace
}  // namespace hadrel::app::agent_korrin
