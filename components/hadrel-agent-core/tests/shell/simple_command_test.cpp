#include <hadrel_agent_core/shell/simple_command.hpp>

#include <gtest/gtest.h>

namespace hadrel::agent_core {
namespace {

TEST(SimpleCommand, OperatorsOutsideQuotes) {
  const std::pair<std::string_view, bool> cases[] = {
      {"ls -la", false},        {"ls; rm x", true},          {"a && b", true},         {"a | b", true},
      {"a > f", true},          {"a < f", true},             {"a\nb", true},           {"a\rb", true},
      {"echo 'a;b'", false},    {"echo \"a|b\"", false},     {"echo a\\;b", false},    {"echo 'a\\';b", true},
      {"echo \"it's\" ; x", true}, {"echo \"a\\\"; b\"", false},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(has_unquoted_shell_operator(command), expected) << command;
}

TEST(SimpleCommand, ParsesProgramAndUnquotedWords) {
  struct Case {
    std::string_view command;
    std::optional<SimpleCommand> parsed;
  };
  const Case cases[] = {
      {"  python3 x.py --n 1 ", SimpleCommand{"python3", {"x.py", "--n", "1"}}},
      {"/usr/bin/node 'my dir/a.js'", SimpleCommand{"node", {"my dir/a.js"}}},
      {R"(echo "a\"b" "c\\d" "e\f")", SimpleCommand{"echo", {"a\"b", "c\\d", "e\\f"}}},
      {R"(echo a\ b)", SimpleCommand{"echo", {"a\\", "b"}}},
      {"echo pre'fix'\"ed\" \"\"", SimpleCommand{"echo", {"prefixed"}}},
      {"echo\u3000x", SimpleCommand{"echo", {"x"}}},
      {"tools/ ", SimpleCommand{"tools", {}}},
      {"..", SimpleCommand{"..", {}}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\"\"", std::nullopt},
      {"echo 'open", std::nullopt},
      {"ls | wc", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_simple_command(c.command), c.parsed) << c.command;
}

TEST(SimpleCommand, SplitsWordsWithoutEscapes) {
  using Words = std::optional<std::vector<std::string>>;
  const std::pair<std::string_view, Words> cases[] = {
      {"Get-ChildItem -Path 'C:\\My Dir' -Force", Words{{"Get-ChildItem", "-Path", "C:\\My Dir", "-Force"}}},
      {"a \"b\\\" c", Words{{"a", "b\\", "c"}}},
      {"x '' y", Words{{"x", "y"}}},
      {"", Words{std::vector<std::string>{}}},
      {"a 'b", std::nullopt},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(split_words(text), words) << text;
}

TEST(SimpleCommand, FirstWordIsPath) {
  const std::pair<std::string_view, bool> cases[] = {
      {"python3 x.py", false},         {"./python x.py", true},           {"/usr/bin/node a", true},
      {"C:\\Python\\python.exe x", true}, {"  \"my dir/py\" x", true},       {"'python' /tmp/x", false},
      {"\"unterminated/x", true},      {"", false},                        {"env: x", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(first_word_is_path(text), expected) << text;
}

}  // namespace
}  // namespace hadrel::agent_core
