#include <hadrel_lib/agent/run/file_delivery.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <hadrel_tools_core/types/deliverable_kind.hpp>
#include <hadrel_types/artifact_class.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/log.hpp>

namespace hadrel::app::agent_run {
namespace file_delivery_detail {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The path relative to the base, normalised; none when it lies outside or
// does not normalise ("..", above the base).
std::optional<std::string> relative_to_base(std::string_view base, std::string_view path) {
  fs::path candidate(path);
  fs::path relative;
  if (candidate.is_absolute()) {
    const fs::path base_norm = fs::path(base).lexically_normal();
    const fs::path path_norm = candidate.lexically_normal();
    relative = path_norm.lexically_relative(base_norm);
  } else {
    relative = candidate.lexically_normal();
  }
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  std::string text = relative.generic_string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == ".") return std::nullopt;
  return text;
}

// The file itself, or every file under the folder in name order.
std::vector<std::string> files_of(const fs::path& base, const std::string& relative) {
  std::vector<std::string> files;
  std::error_code ec;
  const fs::path full = base / relative;
  if (fs::is_directory(full, ec)) {
    for (auto it = fs::recursive_directory_iterator(full, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory(ec)) files.push_back(fs::path(it->path()).lexically_relative(base).generic_string());
    }
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(relative);
  }
  return files;
}

int open_for_hash(const DeliveryRunContext& context, const std::string& relative) {
  if (context.jail) {
    auto parent = util::jail_open_parent_dir(*context.jail, relative, false);
    if (!parent) return -1;
    auto file = util::jail_openat_file(parent->dir.get(), parent->name, O_RDONLY);
    return file ? file->release() : -1;
  }
  return ::open((fs::path(context.base_dir) / relative).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

DeliveredFile hash_file(const DeliveryRunContext& context, const std::string& relative, std::uint64_t& budget,
                        Clock::time_point deadline) {
  DeliveredFile record;
  record.path = types::normalize_artifact_path(relative);
  {
    std::lock_guard guard(context.hash_cache->mutex);
    auto known = context.hash_cache->known.find(record.path);
    if (known != context.hash_cache->known.end()) {
      record.size = known->second.first;
      record.sha256 = known->second.second;
      return record;
    }
  }
  util::UniqueFd fd(open_for_hash(context, relative));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return record;
  record.size = static_cast<std::uint64_t>(st.st_size);
  if (record.size > budget || Clock::now() >= deadline) {
    record.not_hashed = true;
    return record;
  }
  auto digest = util::sha256_fd_hex(fd.release());
  if (!digest || digest->bytes != record.size) {
    record.not_hashed = true;
    return record;
  }
  budget -= record.size;
  record.sha256 = digest->hex;
  std::lock_guard guard(context.hash_cache->mutex);
  context.hash_cache->known.emplace(record.path, std::pair{record.size, digest->hex});
  return record;
}

}  // namespace file_delivery_detail

bool path_equals(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const bool a_abs = a.starts_with('/');
  const bool b_abs = b.starts_with('/');
  if (a_abs != b_abs) return false;
  return file_delivery_detail::components_of(a) == file_delivery_detail::components_of(b);
}

void record_delivery(std::vector<DeliveryEntry>& list, const DeliveryRunContext& context, std::string_view path) {
  using namespace file_delivery_detail;
  auto relative = relative_to_base(context.base_dir, path);
  if (!relative) return;
  auto kind = tools_core::classify_artifact_kind(*relative);
  if (!kind) return;
  if (std::any_of(list.begin(), list.end(), [&](const DeliveryEntry& e) { return path_equals(e.path, *relative); })) {
    return;
  }
  DeliveryEntry entry{*relative, std::string(kind->group), {}};
  std::uint64_t budget = context.hash_budget_bytes;
  const Clock::time_point deadline = Clock::now() + context.hash_deadline;
  for (const auto& file : files_of(fs::path(context.base_dir), *relative)) {
    entry.files.push_back(hash_file(context, file, budget, deadline));
    if (context.register_delivered_path) context.register_delivered_path(entry.files.back().path);
  }
  list.push_back(std::move(entry));
}

std::expected<bool, std::string> apply_artifact_scan(const tools_core::ToolContext& context, RunArtifactList& artifacts,
                                                     const ArtifactScanServices& services,
                                                     const std::vector<ArtifactScanResult>& results) {
  bool changed = false;
  for (const auto& result : results) {
    if (const auto* written = std::get_if<ArtifactWritten>(&result)) {
      if (!services.register_artifact) {
        return std::unexpected("NOT_AVAILABLE_IN_BUILD: artifact registration is not available in this build");
      }
      auto registration = services.register_artifact(context, written->path);
      if (!registration) return std::unexpected(std::move(registration.error()));
      std::lock_guard guard(artifacts.mutex);
      auto found = std::find_if(artifacts.entries.begin(), artifacts.entries.end(),
                                [&](const ArtifactEntry& e) { return e.path == written->path; });
      if (found != artifacts.entries.end()) {
        found->title = written->title;
        found->summary = written->summary;
      } else {
        artifacts.entries.push_back(ArtifactEntry{written->path, written->title, written->summary,
                                                  std::move(*registration), 2});
      }
      changed = true;
    } else if (const auto* deleted = std::get_if<ArtifactDeleted>(&result)) {
      if (services.forget_file_safety_path) {
        const std::filesystem::path target(deleted->path);
        services.forget_file_safety_path(
            (target.is_absolute() ? target : std::filesystem::path(context.work_dir) / target).string());
      }
      const std::string key = types::normalize_artifact_path(deleted->path);
      std::lock_guard guard(artifacts.mutex);
      std::erase_if(artifacts.entries,
                    [&](const ArtifactEntry& e) { return types::normalize_artifact_path(e.path) == key; });
      changed = true;
    } else if (const auto* skipped = std::get_if<ArtifactSkipped>(&result)) {
      util::logger("tolvane::agent")
          ->warn("[产物扫描] 已跳过部分文件或子树（{}）：{}。其它候选仍会登记，不会因此判定交付失败。", skipped->scope,
                 skipped->reason);
    }
  }
  return changed;
}

}  // namespace hadrel::app::agent_run
