#include <gtest/gtest.h>

#include <hadrel_llm/error_payloads.hpp>

namespace hadrel::llm {
namespace {

using nlohmann::json;

TEST(ErrorPayloads, RecognisesErrorShapes) {
  EXPECT_TRUE(is_upstream_error_payload(json{{"error", nullptr}, {"type", "error"}}));
  EXPECT_FALSE(is_upstream_error_payload(json{{"error", nullptr}}));
  EXPECT_TRUE(is_upstream_error_payload(json{{"response", {{"error", {{"code", "x"}}}}}}));
  EXPECT_TRUE(is_upstream_error_payload(json{{"type", "response.failed"}}));
  EXPECT_FALSE(is_upstream_error_payload(json{{"type", 3}}));
  EXPECT_FALSE(is_upstream_error_payload(json::array({1})));
}

TEST(ErrorPayloads, FindsPayloadInJsonOrEventStream) {
  EXPECT_EQ(find_error_payload("[1,2]"), json::array({1, 2}));
  EXPECT_EQ(find_error_payload(R"({"ok":true})"), json({{"ok", true}}));
  const std::string stream =
      "event: a\ndata: {\"type\":\"ping\"}\n\nevent: error\ndata: {\"type\":\"error\",\"error\":{\"message\":\"m\"}}\n\n";
  auto found = find_error_payload(stream);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["error"]["message"], "m");
  EXPECT_FALSE(find_error_payload("plain text"));
}

TEST(DiagnosticSafeId, AcceptsOnlyShortSafeIdentifiers) {
  EXPECT_EQ(diagnostic_safe_id("  req_1.a:b-c  "), "req_1.a:b-c");
  EXPECT_TRUE(diagnostic_safe_id(std::string(128, 'a')));
  EXPECT_FALSE(diagnostic_safe_id(std::string(129, 'a')));
  EXPECT_FALSE(diagnostic_safe_id("a b"));
  EXPECT_FALSE(diagnostic_safe_id(""));
  EXPECT_FALSE(diagnostic_safe_id("sk-abcdef"));
  EXPECT_FALSE(diagnostic_safe_id("a/b"));
}

TEST(Rfc3339StringValue, ChecksFormAndLength) {
  EXPECT_EQ(rfc3339_string_value(json("2024-05-01T08:30:00Z")), "2024-05-01T08:30:00Z");
  EXPECT_TRUE(rfc3339_string_value(json("2024-05-01 08:30:00.25+08:00")));
  EXPECT_FALSE(rfc3339_string_value(json("2024-05-01T08:30:00.1234567890123456Z")));  // longer than 35 bytes
  EXPECT_FALSE(rfc3339_string_value(json("2024-05-01")));
  EXPECT_FALSE(rfc3339_string_value(json(5)));
}

}  // namespace
}  // namespace hadrel::llm
