#include <hadrel_agent_core/profile/identifier_check.hpp>

#include <fmt/format.h>

#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

bool is_identifier_control_char(char32_t cp) noexcept { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::optional<IdentifierDefect> validate_identifier(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) return IdentifierDefect::Empty;
  if (trimmed.size() != text.size()) return IdentifierDefect::SurroundingWhitespace;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_identifier_control_char(util::next_code_point(text, pos))) return IdentifierDefect::ControlCharacter;
  }
  return std::nullopt;
}

std::string fmt_identifier_error(std::string_view subject, IdentifierDefect defect) {
  switch (defect) {
    case IdentifierDefect::Empty:
      return fmt::format("{} must not be empty", subject);
    case IdentifierDefect::SurroundingWhitespace:
      return fmt::format("{} must not contain surrounding whitespace", subject);
    case IdentifierDefect::ControlCharacter:
      break;
  }
  return fmt::format("{} must not contain control characters", subject);
}

}  // namespace hadrel::agent_core
