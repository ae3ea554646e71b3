// What an approval targets: the paths a tool call's arguments name, whether the
// call declared a file or a directory, the folder an approval grants, and the
// widening of a run's write grants to one of the user's own folders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>

namespace hadrel::agent_core {

struct PathCheckHost;

enum class TargetKind : std::uint8_t { file = 0, directory = 1, unknown = 2 };

// The trimmed text appended unless empty or already present (exact comparison).
void push_unique_path(std::vector<std::string>& paths, std::string_view text);

// From the JSON argument text: "path", "filePath", "file_path", "resolved", the
// strings of "paths", "originalPath", each attachment's "path" and
// "originalPath", and the paths a "command" names relative to "cwd" (".").
// Empty for a text that is empty, unparsable or not an object.
std::vector<std::string> collect_target_paths(std::string_view arguments_json);

// "targetKind": "file"; "dir" or "directory"; anything else unknown.
TargetKind read_target_kind(std::string_view arguments_json);

// An existing regular file grants its parent directory, anything else itself;
// canonical when that can be done.
std::string grant_root_for_target(std::string_view path);

// Whether the path may now be written: already allowed, or the user named it in
// this turn (or, when `named_required` is off, it lies on the Desktop) and the
// user folder holding it was added to the run's grants.
bool grant_user_folder_write(const SandboxPolicy& policy, std::string_view text,
                             const std::vector<std::string>& named_paths, bool named_required);
bool grant_user_folder_write(const SandboxPolicy& policy, std::string_view text,
                             const std::vector<std::string>& named_paths, bool named_required,
                             const PathCheckHost& host);

}  // namespace hadrel::agent_core
