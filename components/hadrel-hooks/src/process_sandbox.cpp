#include <hadrel_hooks/process_sandbox.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include <hadrel_util/text.hpp>

#include "confinement.hpp"

namespace hadrel::hooks {
namespace sandbox_detail {

constexpr std::array<std::string_view, 6> kProfileNames = {"off",      "workspace", "workspace_deny",
                                                           "read_only", "strict",    "isolated"};

constexpr std::array<std::string_view, 13> kSystemReadRoots = {"/usr", "/bin", "/sbin",   "/lib", "/lib64",
                                                               "/etc", "/System", "/Library", "/dev", "/proc",
                                                               "/run", "/var", "/private"};

constexpr std::array<std::string_view, 5> kSecretStores = {".ssh", ".aws", ".gnupg", ".kube", ".docker"};

bool is_strict_form(SandboxProfileKind kind) {
  return kind == SandboxProfileKind::read_only || kind == SandboxProfileKind::strict;
}

std::string join(std::string_view base, std::initializer_list<std::string_view> parts) {
  std::filesystem::path path(base);
  for (auto part : parts) path /= part;
  return path.string();
}

// The resolved form of a path (symbolic links followed) when it exists.
std::string resolved(const std::string& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical.string();
}

void push_unique(std::vector<std::string>& list, std::string path) {
  if (path.empty()) return;
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

// A path enters the confinement only as valid UTF-8 without control characters.
std::optional<std::string> path_fault(const std::string& path) {
  if (!util::is_valid_utf8(path)) return fmt::format("非 UTF-8 路径: {}", path);
  std::size_t pos = 0;
  while (pos < path.size()) {
    const char32_t cp = util::next_code_point(path, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return fmt::format("路径含控制字符: {}", path);
  }
  return std::nullopt;
}

SandboxPreparation refused(SandboxProfileKind kind, std::string reason) {
  SandboxPreparation preparation;
  preparation.kind = kind == SandboxProfileKind::strict ? SandboxPreparation::Kind::denied
                                                         : SandboxPreparation::Kind::degraded;
  preparation.reason = std::move(reason);
  return preparation;
}

SandboxPreparation degraded(std::string reason) {
  SandboxPreparation preparation;
  preparation.kind = SandboxPreparation::Kind::degraded;
  preparation.reason = std::move(reason);
  return preparation;
}

void export_context(ChildCommand& command, SandboxProfileKind kind, const SandboxContext& context) {
  set_child_env(command, "HADREL_SANDBOX_PROFILE", sandbox_profile_name(kind));
  set_child_env(command, "HADREL_SANDBOX_WORK_DIR", context.work_dir);
  set_child_env(command, "HADREL_SANDBOX_APP_DATA", context.app_data_dir);
  if (context.os_enforce) set_child_env(command, "HADREL_SANDBOX_OS_ENFORCE", "1");
  if (context.block_net) set_child_env(command, "HADREL_SANDBOX_BLOCK_NET", "1");
  set_child_env(command, "MPLBACKEND", "Agg");
  set_child_env(command, "MPLCONFIGDIR", join(context.work_dir, {".cache", "matplotlib"}));
  set_child_env(command, "XDG_CACHE_HOME", join(context.work_dir, {".cache"}));
  set_child_env(command, "XDG_CONFIG_HOME", join(context.work_dir, {".config"}));
  set_child_env(command, "XDG_DATA_HOME", join(context.work_dir, {".local", "share"}));
}

}  // namespace sandbox_detail

std::string_view sandbox_profile_name(SandboxProfileKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  return index < sandbox_detail::kProfileNames.size() ? sandbox_detail::kProfileNames[index] : "off";
}

SandboxPreparation prepare_sandboxed_command(ChildCommand& command, const SandboxContext& context) {
  using namespace sandbox_detail;
  if (!context.profile || *context.profile == SandboxProfileKind::off) return {};
  const SandboxProfileKind kind = *context.profile;
  export_context(command, kind, context);
  if (!context.os_enforce) return {};

  std::error_code ec;
  std::vector<std::string> writable;
  if (kind != SandboxProfileKind::read_only && !context.work_dir.empty()) {
    std::filesystem::create_directories(context.work_dir, ec);
    push_unique(writable, context.work_dir);
  }
  if (!context.app_data_dir.empty()) {
    std::filesystem::create_directories(context.app_data_dir, ec);
    push_unique(writable, context.app_data_dir);
  }
  if (context.temp_roots) {
    for (const auto& root : *context.temp_roots) push_unique(writable, resolved(root));
  } else {
    push_unique(writable, resolved("/tmp"));
    push_unique(writable, resolved("/var/tmp"));
    push_unique(writable, "/private/var/folders");
    if (auto tmpdir = util::env_var("TMPDIR"); tmpdir && !tmpdir->empty()) push_unique(writable, resolved(*tmpdir));
  }
  for (const auto& grant : context.writable_grants) push_unique(writable, grant);

  std::vector<std::string> readable = writable;
  push_unique(readable, context.work_dir);
  push_unique(readable, context.app_data_dir);
  for (const auto& grant : context.read_grants) push_unique(readable, grant);
  for (auto root : kSystemReadRoots) push_unique(readable, std::string(root));
  const std::string home = context.home_dir.value_or(util::env_var("HOME").value_or(""));
  if (!home.empty()) push_unique(readable, join(home, {"Library"}));
  for (const auto& grant : context.user_path_grants) push_unique(readable, grant);

  // The secret stores and sensitive paths stay out of every root; a root that
  // equals one of them is dropped.
  std::vector<std::string> protected_paths;
  if (!home.empty() && (kind != SandboxProfileKind::workspace || context.protect_secrets)) {
    for (auto store : kSecretStores) protected_paths.push_back(join(home, {store}));
  }
  for (const auto& path : context.sensitive_paths) protected_paths.push_back(path);
  auto drop_protected = [&](std::vector<std::string>& roots) {
    std::erase_if(roots, [&](const std::string& root) {
      return std::find(protected_paths.begin(), protected_paths.end(), root) != protected_paths.end();
    });
  };
  drop_protected(writable);
  drop_protected(readable);

  for (const auto* list : {&writable, &readable, &protected_paths}) {
    for (const auto& path : *list) {
      if (auto fault = path_fault(path)) return refused(kind, fmt::format("构造 Seatbelt 配置失败：{}", *fault));
    }
  }
  std::erase_if(writable, [](const std::string& root) { return !std::filesystem::exists(root); });
  if (writable.empty()) return refused(kind, "OS 沙箱：无有效可写根目录");

  LandlockPlan plan;
  plan.strict = is_strict_form(kind);
  plan.read_roots = std::move(readable);
  plan.write_roots = std::move(writable);
  plan.block_net = context.block_net;
  auto built = build_landlock_ruleset(plan);
  if (!built) return degraded(std::move(built.error()));
  command.confinement = std::make_shared<const Confinement>(std::move(built->confinement));
  if (built->partial_reason) return degraded(std::move(*built->partial_reason));
  SandboxPreparation ready;
  ready.enforced = true;
  return ready;
}

std::optional<std::string> sandbox_enforcement_note(const SandboxPreparation& preparation) {
  if (preparation.kind == SandboxPreparation::Kind::degraded) return fmt::format("OS 沙箱降级：{}", preparation.reason);
  if (preparation.kind == SandboxPreparation::Kind::ready && preparation.enforced) {
    return std::string(kSandboxEnforcedNote);
  }
  return std::nullopt;
}

void set_child_env(ChildCommand& command, std::string_view name, std::string_view value) {
  for (auto& [key, current] : command.env) {
    if (key == name) {
      current = std::string(value);
      return;
    }
  }
  command.env.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string> child_env(const ChildCommand& command, std::string_view name) {
  for (const auto& [key, value] : command.env) {
    if (key == name) return value;
  }
  return std::nullopt;
}

namespace process_sandbox_detail {

int enter_confinement_state(const void* state) noexcept {
  return enter_confinement(*static_cast<const Confinement*>(state));
}

}  // namespace process_sandbox_detail

util::ProcessCommand process_command_of(const ChildCommand& command) {
  util::ProcessCommand out;
  out.program = command.program;
  out.args = command.args;
  out.clear_env = true;
  for (const auto& [name, value] : command.env) out.env.emplace_back(name, value);
  if (!command.cwd.empty()) out.working_dir = command.cwd;
  if (command.confinement) {
    out.child_setup = util::ChildSetup{process_sandbox_detail::enter_confinement_state,
                                       std::shared_ptr<const void>(command.confinement, command.confinement.get())};
  }
  return out;
}

}  // namespace hadrel::hooks
