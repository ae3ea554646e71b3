// The data directory layout: where every file of the core lives, the start-up
// directories, and the small path helpers other components use to place their
// own files inside the layout. Resolution is cheap and deterministic for one
// environment, so components call `resolve_startup_paths` again instead of
// receiving the paths. All functions are safe for concurrent use.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace hadrel::util {

// The 13 paths of the data directory layout, in this order.
struct HostPaths {
  std::filesystem::path data_dir;
  std::filesystem::path db_path;
  std::filesystem::path artifacts_dir;
  std::filesystem::path uploads_dir;
  std::filesystem::path skills_dir;
  std::filesystem::path memory_dir;
  std::filesystem::path logs_dir;
  std::filesystem::path knowledge_dir;
  std::filesystem::path knowledge_store_dir;
  std::filesystem::path llm_wiki_dir;
  std::filesystem::path workspace_dir;
  std::filesystem::path workspace_volume_dir;
  std::filesystem::path meetings_dir;
};

// A directory of the layout that could not be prepared.
struct DirectoryAccessError {
  std::string root_kind;   // "programData" or "userFiles"
  std::string operation;   // "createDirectory"
  std::filesystem::path path;
  std::error_code source;

  // "create directory <path>: <io text> [stage=prepareDirectories rootKind=...
  // operation=... osCode=Some(n)|None]"
  std::string display() const;
};

// Text of an I/O error as the diagnostics show it: the OS message followed by
// " (os error N)" when the error carries an OS error number, else the message.
std::string io_error_text(const std::error_code& error);

// A path as printed: its bytes with invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Reads HADREL_DATA_DIR, HADREL_USER_DIR and HOME; never fails.
HostPaths resolve_startup_paths();

// The layout for `data_dir` without a user directory.
HostPaths derive_host_paths(const std::filesystem::path& data_dir);

// Canonical spelling of the deepest existing ancestor with the missing tail
// components appended again; the input unchanged when that cannot be done.
std::filesystem::path normalize_existing_prefix(const std::filesystem::path& path);

// Creates the directory and its missing parents (0777, umask applies); an
// existing directory is success.
std::expected<void, std::error_code> create_dir_all_owned(std::filesystem::path path);

// Creates the start-up directories; reports the first failure.
std::expected<void, DirectoryAccessError> ensure_data_dirs(const HostPaths& paths);

// Creates only what the store and the user's files need: the data directory
// and its database folder ("programData"), then the artifacts, uploads and
// workspace folders ("userFiles"); reports the first failure. The other
// start-up directories are ensure_data_dirs' business, whose failure the boot
// only reports.
std::expected<void, DirectoryAccessError> prepare_startup_directories(const HostPaths& paths);

// Path helpers: none when the input is refused; nothing is created.
std::optional<std::filesystem::path> validated_session_dir(const std::filesystem::path& root,
                                                           std::string_view id);
std::optional<std::filesystem::path> project_dir(const std::filesystem::path& root,
                                                 std::string_view id);
std::optional<std::filesystem::path> digest_dir(const std::filesystem::path& base,
                                                std::string_view digest);
std::optional<std::string> safe_path_segment(std::string_view name);
std::filesystem::path state_db_path(const std::filesystem::path& root);

struct PluginStoreLayout {
  std::filesystem::path root;  // <root>/plugins
  std::filesystem::path packages;
  std::filesystem::path staging;
  std::filesystem::path data;
  std::filesystem::path environments;
  std::filesystem::path diagnostics;
};
PluginStoreLayout plugin_store_layout(const std::filesystem::path& root);

// Trims, turns "\" into "/", strips the "//?/" and "//?/UNC/" prefixes and
// trailing slashes (keeping at least one character).
std::string normalize_path_text(std::string_view text);

// True when `candidate` is `base` or lies below it. "." and ".." segments are
// resolved lexically first, so "D/../x" is not within "D"; a ".." that climbs
// above the start of a relative text (or a drive root) is never within.
bool path_within(std::string_view candidate, std::string_view base);

}  // namespace hadrel::util
