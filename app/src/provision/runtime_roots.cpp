#include <hadrel_lib/provision/runtime_roots.hpp>

#include <hadrel_runtime/runtime_resolution.hpp>

namespace hadrel::app {

// The resource directory is the root of the bundled runtimes: one slot, kept by the runtime resolution.
void register_builtin_runtime_root(std::filesystem::path root) { runtime::register_bundled_runtime_root(std::move(root)); }

std::optional<std::filesystem::path> builtin_runtime_root() { return runtime::bundled_runtime_root(); }

}  // namespace hadrel::app
