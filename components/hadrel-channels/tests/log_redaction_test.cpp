#include <hadrel_channels/log_redaction.hpp>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace hadrel::channels {
namespace log_redaction_test {

struct RedactionCase {
  std::string input;
  std::string expected;
};

TEST(RedactChannelLogText, MasksSecretsInPlainText) {
  const RedactionCase cases[] = {
      // The bearer pass masks the token, then the assignment pass takes "Bearer" as the value.
      {"Authorization: Bearer abc.def-123", "Authorization: [REDACTED] [REDACTED]"},
      {"sent with bearer xyz, then ok", "sent with bearer [REDACTED], then ok"},
      {"BEARER\ttok;rest", "BEARER\t[REDACTED];rest"},
      // Only the first word of a quoted value with a space is replaced.
      {"password = 'two words'", "password = '[REDACTED] words'"},
      {"secret:\"s3cr3t\" next", "secret:\"[REDACTED]\" next"},
      {"sessionwebhook=https://hook", "sessionwebhook=[REDACTED]"},
      {"Cookie: a=b; c=d", "Cookie: [REDACTED]; c=d"},
      // URL parameters: up to the next & or #, later parameters kept.
      {"GET https://h/p?key=abc123&page=2#frag", "GET https://h/p?key=[REDACTED]&page=2#frag"},
      {"https://h/cb?x=1&code=zz#top", "https://h/cb?x=1&code=[REDACTED]#top"},
      // The assignment pass then takes everything after "token=" up to a blank.
      {"https://h/?ACCESS_TOKEN=q&refresh_token=r x", "https://h/?ACCESS_TOKEN=[REDACTED] x"},
      {"https://h/?monkey=banana", "https://h/?monkey=banana"},
      {"nothing to hide here", "nothing to hide here"},
      {"", ""},
      // Unicode white space separates a bearer token like ASCII space does.
      {"bearer\xe3\x80\x80tok end", "bearer\xe3\x80\x80[REDACTED] end"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_channel_log_text(c.input), c.expected) << c.input;
}

TEST(RedactChannelLogText, RedactsJsonByMemberNameAndReturnsCompactSortedJson) {
  const RedactionCase cases[] = {
      {R"({"accessToken":"abc","n":1})", R"({"accessToken":"[REDACTED]","n":1})"},
      {R"({ "b" : 2 ,  "a" : 1 })", R"({"a":1,"b":2})"},
      {R"({"session_web-hook":"https://x","tok":"keep"})", R"({"session_web-hook":"[REDACTED]","tok":"keep"})"},
      {R"({"tokens_left":5,"nested":{"Refresh-Token":{"deep":1}},"list":[{"password":null}]})",
       R"({"list":[{"password":"[REDACTED]"}],"nested":{"Refresh-Token":"[REDACTED]"},"tokens_left":"[REDACTED]"})"},
      {R"({"dup":1,"dup":2})", R"({"dup":2})"},
      // Strings go through the text redaction, and a string holding JSON is redacted as JSON.
      {R"({"header":"Bearer xyz"})", R"({"header":"Bearer [REDACTED]"})"},
      {R"({"body":"{\"apiSecret\":\"s\",\"x\":1}"})", R"({"body":"{\"apiSecret\":\"[REDACTED]\",\"x\":1}"})"},
      // A JSON string holding an assignment stays a JSON string.
      {R"(  "password=hunter2"  )", R"("password=[REDACTED]")"},
      {"[1, true, null, 2.5]", "[1,true,null,2.5]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_channel_log_text(c.input), c.expected) << c.input;
}

TEST(RedactChannelLogText, TextThatIsNotOneJsonValueTakesThePatternPath) {
  EXPECT_EQ(redact_channel_log_text(R"({"token":"a"} trailing token=b)"), R"({"token":"a"} trailing token=[REDACTED])");
  EXPECT_EQ(redact_channel_log_text(R"({"auth": "Bearer abc")"), R"({"auth": "Bearer [REDACTED])");
}

TEST(RedactChannelLogText, DeeplyNestedJsonIsTreatedAsText) {
  const auto nested = [](std::string_view inner) {
    std::string text(5000, '[');
    text.append(inner);
    text.append(5000, ']');
    return text;
  };
  EXPECT_EQ(redact_channel_log_text(nested("\"token=x\"")), nested("\"token=[REDACTED]\""));
}

TEST(RedactChannelLogText, InvalidUtf8IsReplacedNotFatal) {
  EXPECT_EQ(redact_channel_log_text("token=\xff\xfe ok"), "token=[REDACTED] ok");
  EXPECT_EQ(redact_channel_log_text("bad \xc3 byte"), "bad \xEF\xBF\xBD byte");
}

TEST(RedactJsonValue, KeyDecidesBeforeTheValueKind) {
  nlohmann::json value = {{"Authorization", {{"scheme", "basic"}}}, {"count", 3}, {"flag", true}};
  redact_json_value(value);
  EXPECT_EQ(value, (nlohmann::json{{"Authorization", "[REDACTED]"}, {"count", 3}, {"flag", true}}));

  nlohmann::json number = 42;
  redact_json_value(number, "x-credential-id");
  EXPECT_EQ(number, "[REDACTED]");
}

}  // namespace log_redaction_test
}  // namespace hadrel::channels
