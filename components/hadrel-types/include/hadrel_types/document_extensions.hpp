// The file extensions whose text is extracted as a document (office formats,
// PDF, RTF, ODF, EPUB and CSV) rather than read as plain text. Pure; thread-safe.
#pragma once

#include <string_view>

namespace hadrel::types {

// Extension without its dot, ASCII case ignored; false for the empty extension.
bool is_document_extension(std::string_view extension) noexcept;

}  // namespace hadrel::types
