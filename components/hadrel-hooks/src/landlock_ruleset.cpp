#include "confinement.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <hadrel_hooks/process_sandbox.hpp>

namespace hadrel::hooks {
namespace landlock_detail {

// Access rights by ABI version; the installed header may predate the later ones.
constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kRemoveDir = 1ULL << 4;
constexpr std::uint64_t kRemoveFile = 1ULL << 5;
constexpr std::uint64_t kMakeChar = 1ULL << 6;
constexpr std::uint64_t kMakeDir = 1ULL << 7;
constexpr std::uint64_t kMakeReg = 1ULL << 8;
constexpr std::uint64_t kMakeSock = 1ULL << 9;
constexpr std::uint64_t kMakeFifo = 1ULL << 10;
constexpr std::uint64_t kMakeBlock = 1ULL << 11;
constexpr std::uint64_t kMakeSym = 1ULL << 12;
constexpr std::uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;     // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;  // ABI 4

constexpr std::uint64_t kReadRights = kExecute | kReadFile | kReadDir;
constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate;

// The ruleset attribute with the network member (ABI 4); the kernel reads as
// many bytes as the size passed says.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
};

std::uint64_t write_rights(int abi) {
  std::uint64_t rights = kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg | kMakeSock |
                         kMakeFifo | kMakeBlock | kMakeSym;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  return rights;
}

std::string errno_text(int error) { return std::strerror(error); }

// Adds one root; a root that does not exist is left out. False with errno
// when the kernel refused the rule.
bool add_root(int ruleset, const std::string& path, std::uint64_t allowed, int& error) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return true;
  util::UniqueFd root(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  if (!S_ISDIR(st.st_mode)) allowed &= kFileRights;
  if (allowed == 0) return true;
  landlock_path_beneath_attr attr{};
  attr.allowed_access = allowed;
  attr.parent_fd = fd;
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0) != 0) {
    error = errno;
    return false;
  }
  return true;
}

}  // namespace landlock_detail

int landlock_abi_version() noexcept {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

std::expected<LandlockBuild, std::string> build_landlock_ruleset(const LandlockPlan& plan) {
  using namespace landlock_detail;
  const long abi_or_error = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi_or_error < 0) return std::unexpected(fmt::format("内核未提供 Landlock（{}）", errno_text(errno)));
  const int abi = static_cast<int>(abi_or_error);

  const std::uint64_t writes = write_rights(abi);
  RulesetAttr attr{};
  attr.handled_access_fs = plan.strict ? (kReadRights | writes) : writes;
  std::size_t attr_size = sizeof(std::uint64_t);
  LandlockBuild build;
  if (plan.block_net) {
    if (abi >= 4) {
      attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
      attr_size = sizeof(RulesetAttr);
    } else {
      build.partial_reason = fmt::format("内核 Landlock ABI {} 不支持网络限制", abi);
    }
  }
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0);
  if (ruleset < 0) return std::unexpected(fmt::format("创建 Landlock 规则集失败：{}", errno_text(errno)));
  build.confinement.ruleset.reset(static_cast<int>(ruleset));
  const int fd = build.confinement.ruleset.get();

  int error = 0;
  if (plan.strict) {
    for (const auto& root : plan.read_roots) {
      if (!add_root(fd, root, kReadRights, error)) break;
    }
    for (const char* device : {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom", "/dev/tty"}) {
      if (error == 0) add_root(fd, device, kReadFile, error);
    }
  }
  const std::uint64_t root_rights = plan.strict ? (kReadRights | writes) : writes;
  for (const auto& root : plan.write_roots) {
    if (error != 0 || !add_root(fd, root, root_rights, error)) break;
  }
  // Output thrown away on purpose ("> /dev/null") is not a write to confine.
  for (const char* device : {"/dev/null", "/dev/tty"}) {
    if (error == 0) add_root(fd, device, kWriteFile | (abi >= 3 ? kTruncate : 0), error);
  }
  if (error != 0) return std::unexpected(fmt::format("添加 Landlock 规则失败：{}", errno_text(error)));
  return build;
}

int enter_confinement(const Confinement& confinement) noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, confinement.ruleset.get(), 0) != 0) return errno;
  return 0;
}

}  // namespace hadrel::hooks
