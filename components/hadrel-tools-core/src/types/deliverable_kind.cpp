#include <hadrel_tools_core/types/deliverable_kind.hpp>

#include <array>
#include <string>

#include <hadrel_util/text.hpp>

namespace hadrel::tools_core {
namespace deliverable_kind_detail {

struct Entry {
  std::string_view extension;
  std::string_view group;
};

constexpr std::array<Entry, 48> kKinds = {{
    {"mp4", "video"},    {"webm", "video"},     {"mov", "video"},   {"m4v", "video"},   {"mkv", "video"},
    {"ogv", "video"},    {"wav", "audio"},      {"m4a", "audio"},   {"mp3", "audio"},   {"aac", "audio"},
    {"ogg", "audio"},    {"flac", "audio"},     {"opus", "audio"},  {"exe", "installer"}, {"msi", "installer"},
    {"dmg", "installer"}, {"pkg", "installer"}, {"deb", "installer"}, {"rpm", "installer"}, {"docx", "office"},
    {"docm", "office"},  {"xlsx", "office"},    {"xlsm", "office"}, {"pptx", "office"}, {"pptm", "office"},
    {"zip", "archive"},  {"7z", "archive"},     {"rar", "archive"}, {"tar", "archive"}, {"tgz", "archive"},
    {"gz", "archive"},   {"bz2", "archive"},    {"xz", "archive"},  {"pdf", "pdf"},     {"md", "text"},
    {"markdown", "text"}, {"html", "text"},     {"htm", "text"},    {"csv", "text"},    {"txt", "text"},
    {"json", "text"},    {"log", "text"},       {"png", "image"},   {"jpg", "image"},   {"jpeg", "image"},
    {"gif", "image"},    {"webp", "image"},     {"svg", "image"},
}};

}  // namespace deliverable_kind_detail

std::optional<DeliverableKind> classify_artifact_kind(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= name.size()) return std::nullopt;
  const std::string extension = util::ascii_lower(name.substr(dot + 1));
  for (const auto& entry : deliverable_kind_detail::kKinds) {
    if (entry.extension == extension) return DeliverableKind{entry.group, entry.extension};
  }
  return std::nullopt;
}

}  // namespace hadrel::tools_core
