#include <hadrel_lib/agent/context/expert_folder.hpp>

#include <fstream>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>

#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_context {
namespace expert_folder_detail {

namespace fs = std::filesystem;

constexpr std::size_t kMaxExpertIdBytes = 256;

bool is_control(char32_t cp) noexcept { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::ascii_lower(a) == util::ascii_lower(b);
}

// Null when the file is missing, unreadable or not JSON.
nlohmann::json read_meta(const fs::path& folder) {
  std::ifstream in(folder / "meta.json", std::ios::binary);
  if (!in) return nullptr;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json meta = nlohmann::json::parse(text, nullptr, false);
  return meta.is_discarded() ? nlohmann::json(nullptr) : meta;
}

bool meta_names(const nlohmann::json& meta, std::string_view id) {
  if (!meta.is_object()) return false;
  for (const char* key : {"id", "slug"}) {
    const auto found = meta.find(key);
    if (found != meta.end() && found->is_string() && ascii_iequal(found->get_ref<const std::string&>(), id)) return true;
  }
  return false;
}

// The folder lies in the root (component-wise), the root itself included.
bool inside(const fs::path& root, const fs::path& folder) {
  auto r = root.begin();
  auto f = folder.begin();
  for (; r != root.end(); ++r, ++f) {
    if (f == folder.end() || *r != *f) return false;
  }
  return true;
}

}  // namespace expert_folder_detail

bool expert_id_valid(std::string_view raw) {
  namespace d = expert_folder_detail;
  const std::string_view id = util::trim_unicode(raw);
  if (id.empty() || id.size() > d::kMaxExpertIdBytes) return false;
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) return false;
  if (id == "." || id == "..") return false;
  std::size_t pos = 0;
  while (pos < id.size()) {
    if (d::is_control(util::next_code_point(id, pos))) return false;
  }
  return true;
}

std::filesystem::path experts_directory() { return util::resolve_startup_paths().data_dir / "experts"; }

std::expected<std::filesystem::path, std::string> resolve_expert_folder(const std::filesystem::path& experts_root,
                                                                        std::string_view raw_id) {
  namespace d = expert_folder_detail;
  namespace fs = std::filesystem;
  if (!expert_id_valid(raw_id)) return std::unexpected(std::string(kExpertInvalidId));
  const std::string_view id = util::trim_unicode(raw_id);

  std::error_code ec;
  fs::directory_iterator it(experts_root, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::unexpected(std::string(kExpertNotInstalled));
  if (ec) return std::unexpected(util::io_error_text(ec));
  std::optional<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(util::io_error_text(ec));
    const fs::path entry = it->path();
    std::error_code type_ec;
    if (!fs::is_regular_file(entry / "PROMPT.md", type_ec)) continue;
    const std::string name = entry.filename().string();
    const bool matches = (util::is_valid_utf8(name) && d::ascii_iequal(name, id)) || d::meta_names(d::read_meta(entry), id);
    if (!matches) continue;
    const fs::path root = fs::canonical(experts_root, ec);
    if (ec) return std::unexpected(util::io_error_text(ec));
    const fs::path folder = fs::canonical(entry, ec);
    if (ec) return std::unexpected(util::io_error_text(ec));
    if (!util::is_valid_utf8(folder.string()) || !d::inside(root, folder))
      return std::unexpected(std::string(kExpertPathUnavailable));
    if (found) return std::unexpected(std::string(kExpertIdAmbiguous));
    found = folder;
  }
  if (ec) return std::unexpected(util::io_error_text(ec));
  if (!found) return std::unexpected(std::string(kExpertNotInstalled));
  return *found;
}

}  // namespace hadrel::app::agent_context
