#include <hadrel_account/validators.hpp>

#include <fmt/format.h>

#include <hadrel_util/text.hpp>

namespace hadrel::account {

namespace validators_detail {

bool is_ascii_punct(char32_t cp) noexcept {
  return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
         (cp >= 0x7B && cp <= 0x7E);
}

// The first and last code points of a non-empty text.
char32_t first_code_point(std::string_view text) noexcept {
  std::size_t pos = 0;
  return util::next_code_point(text, pos);
}

char32_t last_code_point(std::string_view text) noexcept {
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  return util::next_code_point(text, pos);
}

}  // namespace validators_detail

std::string_view identifier_problem_message(IdentifierProblem problem) noexcept {
  switch (problem) {
    case IdentifierProblem::Empty:
      return "must not be empty";
    case IdentifierProblem::SurroundingWhitespace:
      return "must not contain surrounding whitespace";
    case IdentifierProblem::ControlCharacters:
      break;
  }
  return "must not contain control characters";
}

bool is_identifier_control(char32_t cp) noexcept { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::expected<void, IdentifierError> validate_identifier(std::string_view label, std::string_view text) {
  using namespace validators_detail;
  bool all_space = true;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!util::is_unicode_white_space(util::next_code_point(text, pos))) {
      all_space = false;
      break;
    }
  }
  if (all_space) return std::unexpected(IdentifierError{label, IdentifierProblem::Empty});
  if (util::is_unicode_white_space(first_code_point(text)) || util::is_unicode_white_space(last_code_point(text))) {
    return std::unexpected(IdentifierError{label, IdentifierProblem::SurroundingWhitespace});
  }
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_identifier_control(util::next_code_point(text, pos))) {
      return std::unexpected(IdentifierError{label, IdentifierProblem::ControlCharacters});
    }
  }
  return {};
}

std::expected<std::string, IdentifierError> validate_lifecycle_hook_id(std::string text) {
  if (auto ok = validate_identifier(kLifecycleHookIdLabel, text); !ok) return std::unexpected(ok.error());
  return text;
}

std::expected<std::string, IdentifierError> validate_lifecycle_hook_id_copy(std::string_view text) {
  return validate_lifecycle_hook_id(std::string(text));
}

std::expected<std::string, IdentifierError> validate_run_id(std::string text) {
  if (auto ok = validate_identifier(kRunIdLabel, text); !ok) return std::unexpected(ok.error());
  return text;
}

std::string fmt_identifier_error(const IdentifierError& error) {
  return fmt::format("{} {}", error.label, identifier_problem_message(error.problem));
}

bool is_punct_or_cjk_bracket(char32_t cp) noexcept {
  return validators_detail::is_ascii_punct(cp) || cp == U'（' || cp == U'）' || cp == U'【' || cp == U'】';
}

bool is_punct_or_fullwidth_paren(char32_t cp) noexcept {
  return validators_detail::is_ascii_punct(cp) || cp == U'（' || cp == U'）';
}

std::string_view trim_quote_chars(std::string_view text) noexcept {
  const auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!text.empty() && quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && quote(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_leading_path_separators(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);
  return text;
}

llm::LlmToolCall new_function_tool_call(std::string id, std::string name, std::string arguments) {
  llm::LlmToolCall call;
  call.id = std::move(id);
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return call;
}

}  // namespace hadrel::account
