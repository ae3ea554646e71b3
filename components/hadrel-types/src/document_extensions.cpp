#include <hadrel_types/document_extensions.hpp>

#include <array>
#include <cctype>
#include <string>

namespace hadrel::types {

bool is_document_extension(std::string_view extension) noexcept {
  static constexpr std::array<std::string_view, 29> kDocumentExtensions = {
      "doc",  "docx", "docm", "dot",  "dotx", "dotm", "xls",  "xlsx", "xlsm", "xlt",
      "xltx", "xltm", "xlsb", "ppt",  "pptx", "pptm", "pps",  "ppsx", "ppsm", "pot",
      "potx", "potm", "pdf",  "rtf",  "odt",  "ods",  "odp",  "epub", "csv"};
  if (extension.empty() || extension.size() > 4) return false;
  char lower[4] = {};
  for (std::size_t i = 0; i < extension.size(); ++i) {
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(extension[i])));
  }
  const std::string_view key(lower, extension.size());
  for (std::string_view known : kDocumentExtensions) {
    if (known == key) return true;
  }
  return false;
}

}  // namespace hadrel::types
