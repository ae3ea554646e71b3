#include <hadrel_agent_core/sandbox/os_sandbox_support.hpp>

#include <cerrno>
#include <cstring>

#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

namespace hadrel::agent_core {

OsSandboxSupport probe_os_sandbox_support() {
  OsSandboxSupport support;
#ifdef SYS_landlock_create_ruleset
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi >= 1) {
    support.landlock_abi = static_cast<int>(abi);
  } else {
    const int error = errno;
    support.unavailable = error == ENOSYS       ? std::string("内核不支持 Landlock")
                          : error == EOPNOTSUPP ? std::string("Landlock 已在内核启动参数中关闭")
                                                : fmt::format("Landlock 探测失败（{}）", std::strerror(error));
  }
#else
  support.unavailable = "构建时缺少 Landlock 系统调用";
#endif
  return support;
}

const OsSandboxSupport& os_sandbox_support() {
  static const OsSandboxSupport support = probe_os_sandbox_support();
  return support;
}

}  // namespace hadrel::agent_core
