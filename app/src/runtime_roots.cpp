#include <hadrel_lib/provision/runtime_roots.hpp>

#include <mutex>

namespace hadrel::app {
namespace {

struct RootSlot {
  std::mutex mutex;
  std::optional<std::filesystem::path> builtin;
};

RootSlot& root_slot() {
  static RootSlot slot;
  return slot;
}

}  // namespace

void register_builtin_runtime_root(std::filesystem::path root) {
  auto& slot = root_slot();
  std::lock_guard guard(slot.mutex);
  if (!slot.builtin) slot.builtin = std::move(root);
}

std::optional<std::filesystem::path> builtin_runtime_root() {
  auto& slot = root_slot();
  std::lock_guard guard(slot.mutex);
  return slot.builtin;
}

}  // namespace hadrel::app
