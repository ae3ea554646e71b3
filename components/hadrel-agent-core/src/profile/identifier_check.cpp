#include <hadrel_agent_core/profile/identifier_check.hpp>

#include <hadrel_account/validators.hpp>

namespace hadrel::agent_core {

namespace identifier_check_detail {

IdentifierDefect defect_of(account::IdentifierProblem problem) {
  switch (problem) {
    case account::IdentifierProblem::Empty:
      return IdentifierDefect::Empty;
    case account::IdentifierProblem::SurroundingWhitespace:
      return IdentifierDefect::SurroundingWhitespace;
    case account::IdentifierProblem::ControlCharacters:
      break;
  }
  return IdentifierDefect::ControlCharacter;
}

account::IdentifierProblem problem_of(IdentifierDefect defect) {
  switch (defect) {
    case IdentifierDefect::Empty:
      return account::IdentifierProblem::Empty;
    case IdentifierDefect::SurroundingWhitespace:
      return account::IdentifierProblem::SurroundingWhitespace;
    case IdentifierDefect::ControlCharacter:
      break;
  }
  return account::IdentifierProblem::ControlCharacters;
}

}  // namespace identifier_check_detail

bool is_identifier_control_char(char32_t cp) noexcept { return account::is_identifier_control(cp); }

std::optional<IdentifierDefect> validate_identifier(std::string_view text) {
  auto checked = account::validate_identifier("", text);
  if (checked) return std::nullopt;
  return identifier_check_detail::defect_of(checked.error().problem);
}

std::string fmt_identifier_error(std::string_view subject, IdentifierDefect defect) {
  return account::fmt_identifier_error(account::IdentifierError{subject, identifier_check_detail::problem_of(defect)});
}

}  // namespace hadrel::agent_core
