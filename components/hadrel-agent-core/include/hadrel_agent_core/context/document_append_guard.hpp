// Guards of text documents written piecewise by the agent: an append behind a
// closing </html> or </svg>, or behind a complete JSON document, would land
// outside the document; an HTML file closed with an empty body is flagged.
// Also the spreadsheet test of attachment handling.
// Pure functions on texts; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hadrel::agent_core {

// None when the append may go ahead (a blank appended text always may), else
// the refusal text, starting with "WRITE_GUARD:".
std::optional<std::string> guard_closed_document_append(std::string_view path, std::string_view existing,
                                                        std::string_view appended);

// The warning for an HTML text that holds "</html>" while its body is empty.
std::optional<std::string> html_body_warning(std::string_view path, std::string_view text);

// Extension "xls", "csv", "xlsx" or "xlsm" (ASCII case ignored).
bool is_spreadsheet_path(std::string_view path);

}  // namespace hadrel::agent_core
