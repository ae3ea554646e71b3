#include <hadrel_account/validators.hpp>

#include <gtest/gtest.h>

namespace hadrel::account {
namespace validators_test {

struct IdentifierCase {
  std::string text;
  std::optional<IdentifierProblem> problem;
};

TEST(IdentifierValidators, EveryBadFormAnswersItsFixedMessage) {
  const std::vector<IdentifierCase> cases = {
      {"", IdentifierProblem::Empty},
      {"   ", IdentifierProblem::Empty},
      {"\u3000\u00a0", IdentifierProblem::Empty},
      {"\t\n", IdentifierProblem::Empty},
      {" run-1", IdentifierProblem::SurroundingWhitespace},
      {"run-1\u3000", IdentifierProblem::SurroundingWhitespace},
      {"run-1\u2028", IdentifierProblem::SurroundingWhitespace},
      // surrounding white space is reported before a control character
      {"a\x01 ", IdentifierProblem::SurroundingWhitespace},
      {"ru\tn", IdentifierProblem::ControlCharacters},
      {std::string("a\0b", 3), IdentifierProblem::ControlCharacters},
      {"a\x7f", IdentifierProblem::ControlCharacters},
      {"a\u0085b", IdentifierProblem::ControlCharacters},
      {"a\u009fb", IdentifierProblem::ControlCharacters},
      {"运行 任务7", std::nullopt},
      {"run_ABC-123", std::nullopt},
      {"a\u00a0b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = validate_identifier(kRunIdLabel, c.text);
    if (!c.problem) {
      EXPECT_TRUE(result) << c.text;
      continue;
    }
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().problem, *c.problem) << c.text;
  }
}

TEST(IdentifierValidators, DisplayTextIsLabelSpaceMessage) {
  EXPECT_EQ(fmt_identifier_error(validate_run_id("").error()), "run id must not be empty");
  EXPECT_EQ(fmt_identifier_error(validate_lifecycle_hook_id(" h").error()),
            "lifecycle hook id must not contain surrounding whitespace");
  EXPECT_EQ(fmt_identifier_error(validate_identifier(kProviderIdLabel, "p\x1b").error()),
            "provider id must not contain control characters");
  EXPECT_EQ(fmt_identifier_error(validate_identifier(kProfileFingerprintLabel, "").error()),
            "profile fingerprint must not be empty");
  EXPECT_EQ(validate_run_id("run-9").value(), "run-9");
  EXPECT_EQ(validate_lifecycle_hook_id_copy("audit").value(), "audit");
}

TEST(TextValidators, PunctuationPredicatesDifferOnlyOnLenticularBrackets) {
  for (char32_t c = 0; c < 0x80; ++c) {
    const bool ascii_punct = (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                             (c >= 0x7B && c <= 0x7E);
    EXPECT_EQ(is_punct_or_cjk_bracket(c), ascii_punct) << static_cast<int>(c);
    EXPECT_EQ(is_punct_or_fullwidth_paren(c), ascii_punct) << static_cast<int>(c);
  }
  EXPECT_TRUE(is_punct_or_cjk_bracket(U'（'));
  EXPECT_TRUE(is_punct_or_fullwidth_paren(U'）'));
  EXPECT_TRUE(is_punct_or_cjk_bracket(U'【'));
  EXPECT_FALSE(is_punct_or_fullwidth_paren(U'【'));
  EXPECT_FALSE(is_punct_or_cjk_bracket(U'。'));
}

TEST(TextValidators, TrimmingRoutines) {
  EXPECT_EQ(trim_quote_chars("'\"abc\"'"), "abc");
  EXPECT_EQ(trim_quote_chars("''"), "");
  EXPECT_EQ(trim_quote_chars("a'b"), "a'b");
  EXPECT_EQ(trim_leading_path_separators("\\/a/b"), "a/b");
  EXPECT_EQ(trim_leading_path_separators("a/b/"), "a/b/");
  const auto call = new_function_tool_call("c1", "read", "{}");
  EXPECT_EQ(call.id, "c1");
  EXPECT_EQ(call.name, "read");
  EXPECT_EQ(call.arguments, "{}");
  EXPECT_FALSE(call.extras.has_value());
}

}  // namespace validators_test
}  // namespace hadrel::account
