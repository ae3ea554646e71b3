#include <hadrel_lib/commands/runs/run_workspace.hpp>

#include <hadrel_repos/sessions_repo.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>

#include <ctime>
#include <expected>

namespace hadrel::app::runs {
namespace run_workspace_detail {

namespace fs = std::filesystem;

// Backslashes become "/" and trailing "/" go (a path of slashes only keeps one).
std::string normalized_dir(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool is_dated_name(std::string_view name) {
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::string local_date_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[11] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string error_text(const std::error_code& ec) { return util::io_error_text(ec); }

// Copies a directory tree without following links: directories recurse,
// regular files are copied, anything else is skipped.
std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(error_text(ec));
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(error_text(ec));
    const fs::path target = to / it->path().filename();
    if (fs::is_directory(status)) {
      if (auto copied = copy_tree(it->path(), target); !copied) return copied;
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(error_text(ec));
    }
  }
  if (ec) return std::unexpected(error_text(ec));
  return {};
}

// The root's preset entries: regular files, and the folders inputs, uploads
// and fixtures with their contents; hidden and dated entries never.
void copy_presets(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') || is_dated_name(name)) continue;
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    std::expected<void, std::string> copied;
    if (fs::is_directory(status)) {
      if (name != "inputs" && name != "uploads" && name != "fixtures") continue;
      copied = copy_tree(it->path(), target / name);
    } else if (fs::is_regular_file(status)) {
      std::error_code copy_ec;
      fs::copy_file(it->path(), target / name, fs::copy_options::overwrite_existing, copy_ec);
      if (copy_ec) copied = std::unexpected(error_text(copy_ec));
    }
    if (!copied) {
      util::write_stderr_line(fmt::format("[runs] 复制默认工作区预置文件失败: {}", copied.error()));
      return;
    }
  }
}

std::expected<fs::path, std::string> create_dated_dir(std::string_view session_id, const fs::path& root,
                                                      std::string_view date) {
  const std::string_view id = util::trim_unicode(session_id);
  if (!is_safe_workspace_session_id(id)) return std::unexpected(std::string("会话 ID 不是安全的工作区目录名"));
  const fs::path dir = root / std::string(date) / std::string(id);
  for (const fs::path& p : {dir, dir / "outputs", dir / "work"}) {
    if (auto made = util::create_dir_all_owned(p); !made) return std::unexpected(error_text(made.error()));
  }
  return dir;
}

}  // namespace run_workspace_detail

using namespace run_workspace_detail;

bool is_safe_workspace_session_id(std::string_view session_id) {
  const std::string_view id = util::trim_unicode(session_id);
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string allocate_run_workspace(db::DbConnection& conn, std::string_view session_id,
                                   const std::optional<std::string>& current_dir,
                                   const std::filesystem::path& default_root, std::string_view date) {
  const std::string root_text = default_root.string();
  if (current_dir && !util::is_blank(*current_dir)) {
    const std::string_view trimmed = util::trim_unicode(*current_dir);
    if (normalized_dir(trimmed) != normalized_dir(root_text)) return std::string(trimmed);
  }
  auto dir = create_dated_dir(session_id, default_root, date);
  if (!dir) {
    util::write_stderr_line(fmt::format("[runs] 分配日期任务目录失败，回退默认工作区根: {}", dir.error()));
    return root_text;
  }
  if (normalized_dir(dir->string()) != normalized_dir(root_text)) copy_presets(default_root, *dir);
  if (auto recorded = repos::set_session_work_dir(conn, util::trim_unicode(session_id), dir->string()); !recorded) {
    util::write_stderr_line(
        fmt::format("[runs] 持久化自动任务目录失败（本次仍使用该目录）: {}", recorded.error().text()));
  }
  return dir->string();
}

std::string allocate_run_workspace(db::DbConnection& conn, std::string_view session_id,
                                   const std::optional<std::string>& current_dir,
                                   const std::filesystem::path& default_root) {
  return allocate_run_workspace(conn, session_id, current_dir, default_root, local_date_today());
}

}  // namespace hadrel::app::runs
