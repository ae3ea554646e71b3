// Text extraction from documents (PDF, office, RTF, ODF, EPUB) and the
// recognition of document containers from their first bytes. The extraction
// engines are not part of this build: the entry points answer the coded error
// NOT_AVAILABLE_IN_BUILD. Thread-safe; extraction blocks, run it on the blocking pool.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hadrel::doc_extract {

inline constexpr std::string_view kExtractionNotAvailableCode = "NOT_AVAILABLE_IN_BUILD";

struct ExtractOptions {
  bool cap_chars = true;
  std::size_t max_chars = 200'000;  // longer text is cut and marked with "…"
  bool keep_layout = false;
};

struct ExtractedText {
  std::string text;
  bool may_need_ocr = false;
};

struct ExtractError {
  std::string code;
  std::string message;
  // What callers quote after their own prefix.
  std::string display() const { return code.empty() ? message : code + ": " + message; }
};

using ExtractResult = std::expected<ExtractedText, ExtractError>;

ExtractResult extract_document_bytes(std::string_view bytes, std::string_view extension_hint,
                                     const ExtractOptions& options);
ExtractResult extract_document_text(const std::filesystem::path& path, const ExtractOptions& options);

// OLE compound file, ZIP local header, "%PDF-" or "{\rtf"; false below 4 bytes.
bool is_container_magic(std::string_view head) noexcept;

}  // namespace hadrel::doc_extract
