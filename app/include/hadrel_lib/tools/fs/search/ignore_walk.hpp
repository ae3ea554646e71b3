// The directory walk of the search tools: depth first in the order the file
// system lists entries, hidden names skipped, symbolic links never followed,
// gitignore-style rules applied (".gitignore" inside a git repository with
// the repository's exclude file and the user's global excludes, ".ignore"
// everywhere, the ignore files of the root's parents included), office lock
// files skipped. Blocking; one walk per call.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::app::tools_fs {

// One regular file found by the walk: the directory it lives in (an open
// descriptor valid during the call), its name, its full path and its path
// relative to the root with "/" separators.
struct WalkedFile {
  int dir_fd = -1;
  std::string_view name;
  std::string_view full_path;
  std::string_view relative_path;
};

// False from the visitor stops the walk (its own failure is the visitor's business).
using WalkVisitor = std::function<bool(const WalkedFile&)>;

enum class WalkEnd { completed, stopped, cancelled };

// Walks the regular files below `root` (a directory). The token is tested
// before every entry; entries that cannot be read are skipped silently.
WalkEnd walk_search_tree(const std::string& root, const util::CancellationToken& token, const WalkVisitor& visit);

}  // namespace hadrel::app::tools_fs
