#include <hadrel_lib/host/host_capability_flags.hpp>

#include <atomic>
#include <mutex>

namespace hadrel::app {
namespace host_capability_flags_detail {

std::mutex& flags_mutex() {
  static std::mutex mutex;
  return mutex;
}

HostCapabilityFlags& stored_flags() {
  static HostCapabilityFlags flags;
  return flags;
}

std::atomic<bool> g_declared{false};

}  // namespace host_capability_flags_detail

HostCapabilityFlags host_capability_flags() {
  std::lock_guard lock(host_capability_flags_detail::flags_mutex());
  return host_capability_flags_detail::stored_flags();
}

void set_host_capability_flags(const HostCapabilityFlags& flags) {
  HostCapabilityFlags kept = flags;
  // The browser-side capabilities exist only inside the embedded page.
  if (!kept.embedded_browser) kept.user_browser = kept.webmcp = false;
  std::lock_guard lock(host_capability_flags_detail::flags_mutex());
  host_capability_flags_detail::stored_flags() = kept;
}

bool host_capabilities_declared() { return host_capability_flags_detail::g_declared.load(); }

void set_host_capabilities_declared(bool declared) {
  host_capability_flags_detail::g_declared.store(declared);
  if (!declared) set_host_capability_flags({});
}

}  // namespace hadrel::app
