// The shared identifier check: not empty, no surrounding white space, no
// control characters. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hadrel::agent_core {

enum class IdentifierDefect { Empty, SurroundingWhitespace, ControlCharacter };

// The first defect of the text, tested in the order of the enumeration, or none.
std::optional<IdentifierDefect> validate_identifier(std::string_view text);

// "<subject> must not be empty" / "must not contain surrounding whitespace" /
// "must not contain control characters".
std::string fmt_identifier_error(std::string_view subject, IdentifierDefect defect);

// Below U+0020, or U+007F to U+009F.
bool is_identifier_control_char(char32_t cp) noexcept;

}  // namespace hadrel::agent_core
