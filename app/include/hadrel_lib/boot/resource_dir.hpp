// Finding the resource directory (the folder with builtin-skills/) at boot.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace hadrel::app {

// Candidate resource directories in the order they are tried.
std::vector<std::filesystem::path> resource_dir_candidates();

// Registers the first candidate holding builtin-skills/ as the built-in runtime
// root and returns it; warns (log and stderr) when none qualifies.
// Keeps an already registered root and then records none of its own.
std::optional<std::filesystem::path> resolve_resource_dir();

}  // namespace hadrel::app
