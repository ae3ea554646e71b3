#include <hadrel_agent_core/shell/written_files.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <hadrel_agent_core/sandbox/path_rules.hpp>
#include <hadrel_agent_core/sandbox/tool_path_access.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::agent_core {

namespace written_files_detail {

struct Registry {
  std::mutex map_mutex;
  std::map<std::string, std::set<std::string>, std::less<>> written;
  std::mutex loaded_mutex;
  std::set<std::string, std::less<>> loaded;
  std::once_flag hooks_once;
  WrittenFilesHooks hooks;  // written once under `hooks_once`, read-only afterwards
  bool hooks_set = false;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

bool holds(Registry& r, std::string_view session, const std::string& path) {
  std::lock_guard lock(r.map_mutex);
  auto it = r.written.find(session);
  return it != r.written.end() && it->second.contains(path);
}

std::string temp_dir() {
  if (auto value = util::env_var("TMPDIR"); value && !value->empty()) return *value;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : temp.string();
}

}  // namespace written_files_detail

bool install_written_files_hooks(WrittenFilesHooks hooks) {
  auto& r = written_files_detail::registry();
  bool installed = false;
  std::call_once(r.hooks_once, [&] {
    r.hooks = std::move(hooks);
    r.hooks_set = true;
    installed = true;
  });
  return installed;
}

std::string normalize_written_path(std::string_view path) {
  if (auto identity = canonicalize_grant_path(path)) return util::utf8_lossy(identity->canonical);
  if (path.starts_with('/')) return util::utf8_lossy(path);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return util::utf8_lossy(path);
  return util::utf8_lossy((cwd / std::filesystem::path(path)).string());
}

void register_written_file(std::string_view session_id, std::string_view run_id, std::string_view path) {
  using namespace written_files_detail;
  if (session_id.empty()) return;
  Registry& r = registry();
  const std::string normalized = normalize_written_path(path);
  {
    std::lock_guard lock(r.map_mutex);
    auto it = r.written.find(session_id);
    if (it == r.written.end()) it = r.written.emplace(std::string(session_id), std::set<std::string>{}).first;
    it->second.insert(normalized);
  }
  if (r.hooks_set && r.hooks.record) r.hooks.record(std::string(session_id), std::string(run_id), normalized);
}

bool is_written_file(std::string_view session_id, std::string_view path) {
  using namespace written_files_detail;
  if (session_id.empty()) return false;
  Registry& r = registry();
  const std::string normalized = normalize_written_path(path);
  if (holds(r, session_id, normalized)) return true;
  const bool hooked = r.hooks_set;
  bool loaded = false;
  {
    std::lock_guard lock(r.loaded_mutex);
    loaded = r.loaded.contains(session_id);
  }
  if (!loaded && hooked && r.hooks.load) {
    std::vector<std::string> stored = r.hooks.load(std::string(session_id));
    {
      std::lock_guard lock(r.map_mutex);
      auto& set = r.written[std::string(session_id)];
      for (std::string& p : stored) set.insert(std::move(p));
    }
    std::lock_guard lock(r.loaded_mutex);
    r.loaded.insert(std::string(session_id));
  }
  if (holds(r, session_id, normalized)) return true;
  return hooked && r.hooks.check && r.hooks.check(std::string(session_id), normalized);
}

WrittenFileStatus written_file_status(std::string_view session_id, std::string_view path) {
  std::error_code ec;
  const auto status = std::filesystem::status(std::filesystem::path(path), ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return WrittenFileStatus::missing;
  return is_written_file(session_id, path) ? WrittenFileStatus::written : WrittenFileStatus::foreign;
}

void forget_session_written_files(std::string_view session_id) {
  using namespace written_files_detail;
  if (session_id.empty()) return;
  Registry& r = registry();
  {
    std::lock_guard lock(r.loaded_mutex);
    if (auto it = r.loaded.find(session_id); it != r.loaded.end()) r.loaded.erase(it);
  }
  std::lock_guard lock(r.map_mutex);
  if (auto it = r.written.find(session_id); it != r.written.end()) r.written.erase(it);
}

bool is_in_temp_dir(std::string_view path) {
  const std::string dir = written_files_detail::temp_dir();
  if (path_is_within(dir, path)) return true;
  return normalize_written_path(path).starts_with(normalize_written_path(dir));
}

}  // namespace hadrel::agent_core
