#include <hadrel_doc_extract/document_text.hpp>

namespace hadrel::doc_extract {

namespace document_text_detail {

ExtractError not_available() {
  return ExtractError{std::string(kExtractionNotAvailableCode), "文档文本抽取在此构建中不可用"};
}

}  // namespace document_text_detail

ExtractResult extract_document_bytes(std::string_view, std::string_view, const ExtractOptions&) {
  return std::unexpected(document_text_detail::not_available());
}

ExtractResult extract_document_text(const std::filesystem::path&, const ExtractOptions&) {
  return std::unexpected(document_text_detail::not_available());
}

bool is_container_magic(std::string_view head) noexcept {
  if (head.size() < 4) return false;
  static constexpr unsigned char kOle[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (head.size() >= 8) {
    bool ole = true;
    for (int i = 0; i < 8; ++i) ole = ole && static_cast<unsigned char>(head[i]) == kOle[i];
    if (ole) return true;
  }
  if (head.starts_with(std::string_view("PK\x03\x04", 4))) return true;
  return head.starts_with("%PDF-") || head.starts_with("{\\rtf");
}

}  // namespace hadrel::doc_extract
