// Process-wide roots of managed runtimes: the built-in root shipped beside the
// core (the resource directory). Registered once; the first registration wins.
#pragma once

#include <filesystem>
#include <optional>

namespace hadrel::app {

void register_builtin_runtime_root(std::filesystem::path root);

std::optional<std::filesystem::path> builtin_runtime_root();

}  // namespace hadrel::app
