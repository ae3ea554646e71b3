#include <hadrel_agent_core/shell/output_sanitize.hpp>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace hadrel::agent_core {
namespace {

std::string sanitize_for_make(std::string_view text) { return sanitize_shell_output(text, "make", true); }

TEST(OutputSanitize, TerminalControls) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain text, 42 lines\n", "plain text, 42 lines\n"},
      {"50%\r75%\r100%\n", "100%\n"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"abc\b\b\bxyz", "abxyz"},
      {"\x1b[1;31mred\x1b[0m", "red"},
      {"\x1b]0;title\x07" "done", "done"},
      {"\x1b]0;no terminator", "]0;no terminator"},
      {"\x1bPq#0;2;0;0;0\x1b\\after", "after"},
      {std::string("nul\0byte\x7f", 9), "nulbyte"},
      {"\bstart", "start"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_for_make(c.input), c.expected) << c.input;
}

TEST(OutputSanitize, Credentials) {
  const std::string token40(40, 'a');
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"Authorization: Bearer " + token40, "Authorization: Bearer <redacted>"},
      {"Authorization: Bearer " + jwt, "Authorization: Bearer <redacted>"},
      {"Bearer short123", "Bearer short123"},
      {"token " + jwt, "token <redacted>"},
      {"id=" + jwt, "id=<redacted-jwt>"},
      {"key AKIAIOSFODNN7EXAMPLE end", "key <redacted-aws-key> end"},
      {"ghp_" + std::string(36, 'x'), "<redacted-gh-token>"},
      {"sk-ant-api03-" + std::string(30, 'k'), "<redacted-anthropic-key>"},
      {"sk-" + std::string(40, 'k'), "<redacted-openai-key>"},
      {"xoxb-1234567890-abc", "<redacted-slack-token>"},
      {"api_key = '0123456789abcdef'", "api_key = <redacted>"},
      {"client-secret:  0123456789ab", "client-secret:  <redacted>"},
      {"密钥sk-" + std::string(40, 'k'), "密钥<redacted-openai-key>"},
      {"xsk-" + std::string(40, 'k'), "xsk-" + std::string(40, 'k')},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nnext\n"
       "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----",
       "<redacted-pem-block>\nnext\n<redacted-pem-block>"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_for_make(c.input), c.expected) << c.input;
}

std::string repeated_line(std::size_t count, char c) {
  std::string line(count, c);
  line.push_back('\n');
  return line;
}

TEST(OutputSanitize, LongLines) {
  std::string text;
  for (int i = 0; i < 14; ++i) text.append(repeated_line(99, 'a'));
  text.append(repeated_line(600, 'b'));
  const std::string cleaned = sanitize_for_make(text);
  std::string elided(160, 'b');
  elided.append("…<elided 440 chars>\n");
  EXPECT_NE(cleaned.find(elided), std::string::npos);
  EXPECT_EQ(cleaned.substr(0, 100), repeated_line(99, 'a'));
  const std::string short_line(480, 'c');
  EXPECT_EQ(sanitize_for_make(short_line), short_line);
}

TEST(OutputSanitize, RawSwitches) {
  const std::string text = "\x1b[1mx\x1b[0m";
  EXPECT_EQ(sanitize_shell_output(text, "make # raw", true), text);
  EXPECT_EQ(sanitize_shell_output(text, "make # nofilter", true), text);
  EXPECT_EQ(sanitize_shell_output(text, "make", false), text);
  ::setenv("DRAVIK_BASH_RAW", "true", 1);
  EXPECT_EQ(sanitize_shell_output(text, "make", true), "x");
  ::setenv("DRAVIK_BASH_RAW", "1", 1);
  EXPECT_EQ(sanitize_shell_output(text, "make", true), text);
  ::unsetenv("DRAVIK_BASH_RAW");
}

}  // namespace
}  // namespace hadrel::agent_core
