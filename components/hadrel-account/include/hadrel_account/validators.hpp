// Identifier checks for ids that come from outside (run ids, lifecycle hook
// ids, provider ids, profile fingerprints) with their fixed messages, and a few
// small text routines shared by the agent core. Pure; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <hadrel_llm/llm_types.hpp>

namespace hadrel::account {

enum class IdentifierProblem { Empty, SurroundingWhitespace, ControlCharacters };

// "must not be empty", "must not contain surrounding whitespace", "must not contain control characters".
std::string_view identifier_problem_message(IdentifierProblem problem) noexcept;

struct IdentifierError {
  std::string_view label;  // a static text such as "run id"
  IdentifierProblem problem = IdentifierProblem::Empty;
  bool operator==(const IdentifierError&) const = default;
};

inline constexpr std::string_view kRunIdLabel = "run id";
inline constexpr std::string_view kLifecycleHookIdLabel = "lifecycle hook id";
inline constexpr std::string_view kProviderIdLabel = "provider id";
inline constexpr std::string_view kProfileFingerprintLabel = "profile fingerprint";

// The first problem of the text, in the order of IdentifierProblem; length,
// character set and case are free.
std::expected<void, IdentifierError> validate_identifier(std::string_view label, std::string_view text);
std::expected<std::string, IdentifierError> validate_lifecycle_hook_id(std::string text);
std::expected<std::string, IdentifierError> validate_lifecycle_hook_id_copy(std::string_view text);
std::expected<std::string, IdentifierError> validate_run_id(std::string text);

// "<label> <message>".
std::string fmt_identifier_error(const IdentifierError& error);

// U+0000–U+001F and U+007F–U+009F.
bool is_identifier_control(char32_t cp) noexcept;

// ASCII punctuation, （ ） and 【 】.
bool is_punct_or_cjk_bracket(char32_t cp) noexcept;
// ASCII punctuation, （ and ）.
bool is_punct_or_fullwidth_paren(char32_t cp) noexcept;

// Every leading and trailing ' and " removed, repeatedly from both ends.
std::string_view trim_quote_chars(std::string_view text) noexcept;
// Every leading / and \ removed.
std::string_view trim_leading_path_separators(std::string_view text) noexcept;

// A function-type tool call without parsed arguments.
llm::LlmToolCall new_function_tool_call(std::string id, std::string name, std::string arguments);

}  // namespace hadrel::account
