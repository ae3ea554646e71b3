#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/io_error.hpp>

#include <hadrel_util/text.hpp>
#include <hadrel_util/utf8_lossy.hpp>

#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hadrel::util {
namespace fs = std::filesystem;

namespace host_paths_detail {

bool carries_os_code(const std::error_code& error) noexcept {
  return error.value() != 0 &&
         (error.category() == std::system_category() || error.category() == std::generic_category());
}

// A variable that is unset, not UTF-8 or blank counts as absent.
std::optional<std::string> trimmed_env(const char* name) {
  auto value = env_var(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  const auto trimmed = trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<fs::path> home_dir() {
  if (auto home = env_var("HOME"); home && !home->empty()) return fs::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// Drops "." and empty components, as a component walk of the path sees it, so
// that the parent/last-component steps below work on real names only.
fs::path without_dot_components(const fs::path& path) {
  fs::path out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out.empty() ? fs::path(".") : out;
}

bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_id_char(char c) noexcept { return is_ascii_alnum(c) || c == '-' || c == '_'; }

bool is_reserved_device_name(std::string_view name) {
  const std::string upper = [&] {
    std::string u(name);
    for (auto& c : u) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return u;
  }();
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
         upper[3] <= '9';
}

bool is_drive_segment(std::string_view segment) noexcept {
  return segment.size() == 2 && segment[1] == ':' &&
         ((segment[0] >= 'a' && segment[0] <= 'z') || (segment[0] >= 'A' && segment[0] <= 'Z'));
}

// Resolves "." and ".." segments of a normalized path text without touching the
// file system. None when ".." climbs above the start of a relative text or a
// drive root; at an absolute root ".." stays at the root.
std::optional<std::string> resolve_dot_segments(std::string_view text) {
  std::string prefix;
  if (text.starts_with("//")) {
    prefix = "//";
  } else if (text.starts_with("/")) {
    prefix = "/";
  }
  std::string_view rest = text.substr(prefix.size());
  std::vector<std::string_view> segments;
  std::size_t floor = 0;
  bool first = true;
  while (true) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    if (segment == "..") {
      if (segments.size() > floor) {
        segments.pop_back();
      } else if (prefix.empty()) {
        return std::nullopt;
      }
    } else if (!segment.empty() && segment != ".") {
      if (first && prefix.empty() && is_drive_segment(segment)) floor = 1;
      segments.push_back(segment);
    }
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out = prefix;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace host_paths_detail

std::string io_error_text(const std::error_code& error) {
  if (host_paths_detail::carries_os_code(error)) {
    return os_error_text(error.value());
  }
  return error.message();
}

std::string display_path(const fs::path& path) { return utf8_lossy(path.native()); }

std::string DirectoryAccessError::display() const {
  const std::string os_code = host_paths_detail::carries_os_code(source)
                                  ? fmt::format("Some({})", source.value())
                                  : std::string("None");
  return fmt::format("{} {}: {} [stage=prepareDirectories rootKind={} operation={} osCode={}]",
                     operation == "createDirectory" ? "create directory" : "directory access",
                     display_path(path), io_error_text(source), root_kind, operation, os_code);
}

HostPaths derive_host_paths(const fs::path& data_dir) {
  HostPaths p;
  p.data_dir = data_dir;
  p.db_path = data_dir / "db" / "hadrel.sqlite";
  p.artifacts_dir = data_dir / "artifacts";
  p.uploads_dir = p.artifacts_dir / "uploads";
  p.skills_dir = data_dir / "skills";
  p.memory_dir = data_dir / "memory";
  p.logs_dir = data_dir / "logs";
  p.knowledge_dir = data_dir / "knowledge";
  p.knowledge_store_dir = data_dir / "knowledge" / "store";
  p.llm_wiki_dir = data_dir / "llm_wiki";
  p.workspace_dir = data_dir / "workspace";
  p.workspace_volume_dir = data_dir / "workspace-volume";
  p.meetings_dir = data_dir / "meetings";
  return p;
}

HostPaths resolve_startup_paths() {
  fs::path data_dir;
  if (auto value = host_paths_detail::trimmed_env("HADREL_DATA_DIR")) {
    data_dir = *value;
  } else {
    const auto home = host_paths_detail::home_dir();
    data_dir = home.value_or(fs::path(".")) / "Documents" / "Tolvane Core";
  }
  HostPaths paths = derive_host_paths(normalize_existing_prefix(data_dir));
  if (auto value = host_paths_detail::trimmed_env("HADREL_USER_DIR")) {
    const fs::path user_dir = normalize_existing_prefix(*value);
    paths.artifacts_dir = user_dir / "artifacts";
    paths.uploads_dir = user_dir / "artifacts" / "uploads";
    paths.workspace_dir = user_dir / "workspace";
  }
  return paths;
}

fs::path normalize_existing_prefix(const fs::path& input) {
  if (input.empty()) return input;
  std::error_code ec;
  fs::path current = fs::absolute(input, ec);
  if (ec) current = input;
  current = host_paths_detail::without_dot_components(current);

  std::vector<fs::path> missing_tail;
  while (true) {
    fs::path resolved = fs::canonical(current, ec);
    if (!ec) {
      for (auto it = missing_tail.rbegin(); it != missing_tail.rend(); ++it) resolved /= *it;
      return resolved;
    }
    if (ec != std::errc::no_such_file_or_directory) return input;
    fs::path name = current.filename();
    fs::path parent = current.parent_path();
    if (name.empty() || name == ".." || parent.empty() || parent == current) return input;
    missing_tail.push_back(std::move(name));
    current = std::move(parent);
  }
}

std::expected<void, std::error_code> create_dir_all_owned(fs::path path) {
  if (path.empty()) return {};
  // mkdir first and walk up only when a parent is missing; an existing entry
  // that is not a directory reports mkdir's own "File exists".
  const auto make_one = [](const fs::path& dir) -> std::optional<std::error_code> {
    if (::mkdir(dir.c_str(), 0777) == 0) return std::nullopt;
    const std::error_code failed(errno, std::system_category());
    std::error_code probe;
    if (fs::is_directory(dir, probe)) return std::nullopt;
    return failed;
  };
  const auto first = make_one(path);
  if (!first) return {};
  if (*first != std::errc::no_such_file_or_directory) return std::unexpected(*first);
  const fs::path parent = path.parent_path();
  if (parent == path) return std::unexpected(*first);
  if (auto made = create_dir_all_owned(parent); !made) return made;
  if (const auto second = make_one(path)) return std::unexpected(*second);
  return {};
}

std::expected<void, DirectoryAccessError> ensure_data_dirs(const HostPaths& paths) {
  const auto failure = [](const char* root_kind, const fs::path& dir, std::error_code ec) {
    return std::unexpected(DirectoryAccessError{root_kind, "createDirectory", dir, ec});
  };
  if (const auto db_parent = paths.db_path.parent_path(); !db_parent.empty()) {
    if (auto made = create_dir_all_owned(db_parent); !made) return failure("programData", db_parent, made.error());
  }
  // Best effort: a missing experts folder is recreated by whoever needs it.
  (void)create_dir_all_owned(paths.data_dir / "experts");

  struct Step {
    const char* root_kind;
    const fs::path* dir;
  };
  const std::array<Step, 11> steps{{
      {"programData", &paths.data_dir},
      {"userFiles", &paths.artifacts_dir},
      {"userFiles", &paths.uploads_dir},
      {"programData", &paths.skills_dir},
      {"programData", &paths.memory_dir},
      {"programData", &paths.logs_dir},
      {"userFiles", &paths.workspace_dir},
      {"programData", &paths.workspace_volume_dir},
      {"programData", &paths.meetings_dir},
      {"programData", &paths.knowledge_store_dir},
      {"programData", &paths.llm_wiki_dir},
  }};
  for (const auto& step : steps) {
    if (auto made = create_dir_all_owned(*step.dir); !made) return failure(step.root_kind, *step.dir, made.error());
  }
  return {};
}

std::expected<void, DirectoryAccessError> prepare_startup_directories(const HostPaths& paths) {
  struct Step {
    const char* root_kind;
    fs::path dir;
  };
  const Step steps[] = {
      {"programData", paths.data_dir},
      {"programData", paths.db_path.parent_path()},
      {"userFiles", paths.artifacts_dir},
      {"userFiles", paths.uploads_dir},
      {"userFiles", paths.workspace_dir},
  };
  for (const auto& step : steps) {
    if (auto made = create_dir_all_owned(step.dir); !made) {
      return std::unexpected(DirectoryAccessError{step.root_kind, "createDirectory", step.dir, made.error()});
    }
  }
  return {};
}

std::optional<fs::path> validated_session_dir(const fs::path& root, std::string_view id) {
  if (id.empty() || id.size() > 128) return std::nullopt;
  for (char c : id) {
    if (!host_paths_detail::is_id_char(c)) return std::nullopt;
  }
  return root / "sessions" / id;
}

std::optional<fs::path> project_dir(const fs::path& root, std::string_view id) {
  if (!id.starts_with("p_") || id.size() < 3 || id.size() > 34) return std::nullopt;
  for (char c : id.substr(2)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return root / "projects" / id;
}

std::optional<fs::path> digest_dir(const fs::path& base, std::string_view digest) {
  if (digest.size() != 64) return std::nullopt;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return base / digest;
}

std::optional<std::string> safe_path_segment(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (host_paths_detail::is_reserved_device_name(name)) return std::nullopt;
  if (name.ends_with('.') || name.ends_with(' ')) return std::nullopt;
  for (char c : name) {
    if (!host_paths_detail::is_id_char(c)) return std::nullopt;
  }
  return std::string(name);
}

fs::path state_db_path(const fs::path& root) { return root / ".state" / "state.db"; }

PluginStoreLayout plugin_store_layout(const fs::path& root) {
  const fs::path plugins = root / "plugins";
  return PluginStoreLayout{plugins,
                           plugins / "packages",
                           plugins / "staging",
                           plugins / "data",
                           plugins / "environments",
                           plugins / "diagnostics"};
}

std::string normalize_path_text(std::string_view text) {
  std::string out(trim_unicode(text));
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  if (out.starts_with("//?/UNC/")) {
    out.replace(0, 8, "//");
  } else if (out.starts_with("//?/")) {
    out.erase(0, 4);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool path_within(std::string_view candidate, std::string_view base) {
  if (is_blank(candidate) || is_blank(base)) return false;
  const auto resolved_candidate = host_paths_detail::resolve_dot_segments(normalize_path_text(candidate));
  const auto resolved_base = host_paths_detail::resolve_dot_segments(normalize_path_text(base));
  if (!resolved_candidate || !resolved_base) return false;
  if (*resolved_candidate == *resolved_base) return true;
  // A root base already ends in "/"; appending another would make nothing fit below it.
  const std::string prefix = resolved_base->ends_with('/') ? *resolved_base : *resolved_base + "/";
  return resolved_candidate->starts_with(prefix);
}

}  // namespace hadrel::util
