#include <hadrel_lib/agent/delivery/delivery_file_checks.hpp>

#include <nlohmann/json.hpp>

#include <hadrel_doc_extract/pdf_profile.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_delivery {
namespace delivery_file_checks_detail {

constexpr std::size_t kSvgLimit = 2 * 1024 * 1024;
constexpr std::size_t kImageLimit = 128 * 1024 * 1024;

bool is_image(std::string_view ext) {
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp" || ext == "bmp" ||
         ext == "svg";
}
bool is_office(std::string_view ext) {
  return ext == "docx" || ext == "docm" || ext == "xlsx" || ext == "xlsm" || ext == "pptx" || ext == "pptm";
}

// A ZIP package whose directory names `part` (names are stored uncompressed).
bool package_holds(std::string_view bytes, std::string_view part) {
  return bytes.starts_with(std::string_view("PK\x03\x04", 4)) && bytes.find(part) != std::string_view::npos;
}

std::optional<std::string> check_image(std::string_view ext, std::string_view bytes) {
  bool ok = false;
  if (ext == "png") ok = bytes.starts_with("\x89PNG\r\n\x1a\n");
  if (ext == "jpg" || ext == "jpeg") ok = bytes.starts_with("\xFF\xD8\xFF");
  if (ext == "gif") ok = bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a");
  if (ext == "webp") ok = bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
  if (ext == "bmp") ok = bytes.starts_with("BM");
  if (ext == "svg") ok = bytes.substr(0, 4096).find("<svg") != std::string_view::npos;
  if (ok) return std::nullopt;
  return "The file is not a readable ." + std::string(ext) + " image";
}

}  // namespace delivery_file_checks_detail

std::string delivered_extension(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  return util::ascii_lower(name.substr(dot + 1));
}

bool needs_delivery_qa(std::string_view path) {
  using namespace delivery_file_checks_detail;
  const std::string ext = delivered_extension(path);
  return is_office(ext) || is_image(ext) || ext == "pdf";
}

std::optional<std::string> check_delivered_content(std::string_view ext, std::string_view bytes) {
  using namespace delivery_file_checks_detail;
  if (bytes.empty()) return std::string(kEmptyFile);
  if (is_image(ext) && bytes.size() > (ext == "svg" ? kSvgLimit : kImageLimit)) return std::string(kOverParserLimit);
  if (ext == "pptx" || ext == "pptm") {
    if (package_holds(bytes, "[Content_Types].xml") && package_holds(bytes, "ppt/presentation.xml")) return std::nullopt;
    return std::string("The file is not an openable PowerPoint presentation");
  }
  if (is_office(ext)) {
    if (package_holds(bytes, "[Content_Types].xml")) return std::nullopt;
    return "The file is not an openable ." + std::string(ext) + " document";
  }
  if (is_image(ext)) return check_image(ext, bytes);
  if (ext == "json") {
    std::string_view body = bytes;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    if (nlohmann::json::accept(body)) return std::nullopt;
    return std::string("The file is not valid JSON");
  }
  if (ext == "pdf") {
    auto profile = doc_extract::parse_pdf_profile(bytes);
    if (!profile) return profile.error();
    if (profile->page_count == 0) return std::string(kNoPdfPages);
  }
  return std::nullopt;
}

}  // namespace hadrel::app::agent_delivery
