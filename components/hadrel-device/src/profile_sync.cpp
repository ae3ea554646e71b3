#include <hadrel_device/profile_sync.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include <hadrel_util/digest.hpp>
#include <hadrel_util/stderr_line.hpp>

namespace hadrel::device {

namespace profile_sync_detail {

std::string joined(std::vector<std::string> items, bool sort) {
  if (sort) std::sort(items.begin(), items.end());
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

// Thirteen fields; every field that feeds a profile is among them.
std::string entry_line(const CatalogueModel& m) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", m.id, m.name, m.provider_id, m.description, m.kind,
                     m.vendor, m.group, joined(m.capabilities, true), m.icon, m.context_window, m.max_tokens,
                     m.reasoning ? "1" : "0", joined(m.input_modalities, false));
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Writes through a file beside the target, then renames it over the target.
std::optional<std::string> write_replacing(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::string("cannot open for writing");
    out << text;
    out.flush();
    if (!out) return std::string("write failed");
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return std::string("rename failed");
  }
  return std::nullopt;
}

}  // namespace profile_sync_detail

std::string catalogue_fingerprint(const std::vector<CatalogueModel>& models) {
  std::vector<std::string> lines;
  lines.reserve(models.size());
  for (const auto& m : models) lines.push_back(profile_sync_detail::entry_line(m));
  std::sort(lines.begin(), lines.end());
  std::string text = std::string(kEmptyProfilesDocument) + "\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return util::sha256_hex(text);
}

void sync_model_profiles(const std::filesystem::path& profile_dir, const std::vector<CatalogueModel>& models) {
  using namespace profile_sync_detail;
  if (models.empty()) return;
  const std::string fingerprint = catalogue_fingerprint(models);
  const std::filesystem::path synced = profile_dir / kSyncedProfilesFile;
  const std::filesystem::path marker = profile_dir / kCatalogFingerprintFile;
  std::error_code ec;
  if (auto stored = read_file(marker); stored && trimmed(*stored) == fingerprint && std::filesystem::exists(synced, ec)) {
    return;
  }
  std::filesystem::create_directories(profile_dir, ec);
  if (ec) {
    util::write_stderr_line(fmt::format("[profile-sync] create_dir_all {} failed: {}", profile_dir.string(), ec.message()));
    return;
  }
  ModelProfiles base;
  base.profiles.clear();
  if (auto text = read_file(synced)) {
    if (auto parsed = parse_model_profiles(*text)) base = std::move(*parsed);
  }
  const ModelProfiles next = profiles_from_catalogue(models);
  std::map<std::string, const ModelProfile*> before;
  for (const auto& p : base.profiles) before.emplace(p.id, &p);
  std::size_t added = 0;
  std::size_t updated = 0;
  for (const auto& p : next.profiles) {
    auto it = before.find(p.id);
    if (it == before.end()) {
      const bool in_catalogue = std::ranges::any_of(models, [&](const CatalogueModel& m) { return m.id == p.id; });
      if (in_catalogue) ++added;
      continue;
    }
    const ModelProfile& old = *it->second;
    if (old.tier != p.tier || old.multimodal != p.multimodal || old.reasoning != p.reasoning ||
        old.priority != p.priority || old.strengths != p.strengths || old.desc != p.desc) {
      ++updated;
    }
  }
  std::string text;
  try {
    text = model_profiles_to_json(next).dump(2);
  } catch (const nlohmann::json::exception& e) {
    util::write_stderr_line(fmt::format("[profile-sync] serialize synced failed: {}", e.what()));
    return;
  }
  if (auto failed = write_replacing(synced, text)) {
    util::write_stderr_line(fmt::format("[profile-sync] write synced failed path={} err={}", synced.string(), *failed));
    return;
  }
  if (auto failed = write_replacing(marker, fingerprint)) {
    util::write_stderr_line(fmt::format("[profile-sync] 写入指纹失败 path={} err={}", marker.string(), *failed));
  }
  util::write_stderr_line(fmt::format("[profile-sync] fingerprint={} changed=true added={} updated={} total={}",
                                      fingerprint.substr(0, 12), added, updated, next.profiles.size()));
}

}  // namespace hadrel::device
