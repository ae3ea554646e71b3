// Session memory directories (`memory/sessions/<id>` below the data
// directory), reached from the data directory one component at a time without
// following a link. The data directory itself may sit behind links; below it,
// `memory` and `memory/sessions` must be real directories (a link there is
// refused with the system's "Too many levels of symbolic links"), and so must
// the session's own directory ("linked session root"). Every session file
// operation (deletion, message deletion, revert, fork) goes through here, so
// none can reach files outside the data directory.
//
// All functions block on the file system; safe for concurrent use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_util/io_error.hpp>
#include <hadrel_util/jail_dir.hpp>

namespace hadrel::core {

inline constexpr std::string_view kLinkedSessionRootText = "linked session root";

// `memory/sessions`, opened; none when it (or `memory`) does not exist.
// `memory_dir` is the data directory's `memory` folder.
util::IoResult<std::optional<util::JailDir>> open_sessions_root(const std::filesystem::path& memory_dir);

// `memory/sessions/<id>`, opened; none when it or a directory above it does
// not exist. The id must be a valid session id.
util::IoResult<std::optional<util::JailDir>> open_session_dir(const std::filesystem::path& memory_dir,
                                                              std::string_view session_id);
// The same below an opened `memory/sessions`.
util::IoResult<std::optional<util::JailDir>> open_session_dir(const util::JailDir& sessions_root,
                                                              std::string_view session_id);

// Removes one name of an opened directory: a file, a link (never what it
// points at) or an empty directory. A missing name is no failure.
util::IoResult<void> remove_session_dir_entry(const util::JailDir& dir, std::string_view name);

// The names in an opened directory, unsorted.
util::IoResult<std::vector<std::string>> list_session_dir_names(const util::JailDir& dir);

// Whether the name exists in the session's directory (a link counts, even a
// dangling one); false when the directory does not exist.
util::IoResult<bool> session_file_present(const std::filesystem::path& memory_dir, std::string_view session_id,
                                          std::string_view file_name);

}  // namespace hadrel::core
