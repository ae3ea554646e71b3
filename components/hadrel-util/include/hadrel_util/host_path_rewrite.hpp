// Comparison form of host path texts and the prefix rewrite that follows a
// moved folder: stored absolute paths under an old root move to the new one.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace hadrel::util {

// White space trimmed, backslashes turned into slashes, "//?/UNC/" turned into
// "//", a leading "//?/" removed, trailing slashes removed while more than one
// character remains. No case folding.
std::string normalize_host_path(std::string_view path);

// (from, to) root pairs, applied in order.
using PathRootPairs = std::vector<std::pair<std::string, std::string>>;

// Each pair in turn: a path equal to or under `to` stays; equal to `from`
// becomes `to`; under `from` becomes `to` joined with the remainder in the
// separator style of `to`; anything else is unchanged. A pair is skipped
// unless the path and both roots are non-blank.
std::string rewrite_path_prefixes(std::string_view path, const PathRootPairs& pairs);

// An object's string member `path` rewritten; other values returned unchanged.
nlohmann::json rewrite_object_path_member(nlohmann::json value, const PathRootPairs& pairs);

}  // namespace hadrel::util
