#include <hadrel_agent_core/sandbox/sandbox_profile.hpp>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include <hadrel_agent_core/sandbox/denial_log.hpp>
#include <hadrel_agent_core/sandbox/os_sandbox_support.hpp>
#include <hadrel_agent_core/sandbox/sandbox_messages.hpp>
#include <hadrel_agent_core/sandbox/sandbox_status.hpp>
#include <hadrel_types/settings_defaults.hpp>

#include "../scratch_dir.hpp"

namespace hadrel::agent_core {
namespace {

namespace fs = std::filesystem;

const OsSandboxSupport kLandlockFull{7, ""};
const OsSandboxSupport kLandlockNoNet{3, ""};
const OsSandboxSupport kNoLandlock{0, "内核不支持 Landlock"};

types::SystemSettings settings_with(std::string profile, std::string backend = "auto") {
  types::SystemSettings s;
  s.sandbox_profile = std::move(profile);
  s.sandbox_backend = std::move(backend);
  return s;
}

auto resolve(const types::SystemSettings& s, const OsSandboxSupport& os = kLandlockFull,
             std::optional<std::string> scope = std::nullopt) {
  return resolve_sandbox_profile(s, "/w", SandboxRunPaths{"/data", "/data/skills"}, std::move(scope), os);
}

TEST(SandboxProfile, ProfileWords) {
  struct Case {
    std::string_view word;
    std::optional<SandboxMode> mode;
  };
  const Case cases[] = {
      {"off", SandboxMode::off},           {"None", SandboxMode::off},
      {"open", SandboxMode::off},          {"workspace", SandboxMode::workspace},
      {"Workspace-Deny", SandboxMode::workspace_deny}, {"  workspace_deny ", SandboxMode::workspace_deny},
      {"workspacedeny", SandboxMode::workspace_deny},  {"deny", SandboxMode::workspace_deny},
      {"read-only", SandboxMode::read_only}, {"READONLY", SandboxMode::read_only},
      {"strict", SandboxMode::strict},     {"container", SandboxMode::isolated},
      {"remote", SandboxMode::isolated},   {"isolate", SandboxMode::isolated},
      {"work space", std::nullopt},        {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_sandbox_profile(c.word), c.mode) << c.word;

  struct BackendCase {
    std::string_view word;
    std::optional<SandboxBackend> backend;
  };
  const BackendCase backends[] = {
      {"", SandboxBackend::automatic},          {"Auto", SandboxBackend::automatic},
      {"host", SandboxBackend::host_policy},    {"host-policy", SandboxBackend::host_policy},
      {"landlock", SandboxBackend::os_worker},  {"seatbelt", SandboxBackend::os_worker},
      {"container", SandboxBackend::docker},    {"e2b", SandboxBackend::remote},
      {"cube", SandboxBackend::remote},         {"vm", std::nullopt},
  };
  for (const BackendCase& c : backends) EXPECT_EQ(parse_sandbox_backend(c.word), c.backend) << c.word;
}

TEST(SandboxProfile, RefusalsInOrder) {
  struct Case {
    std::string profile;
    std::string backend;
    SandboxError error;
  };
  const Case cases[] = {
      {" work space ", "auto", {"invalid_sandbox_profile", "未知的显式沙箱 profile：work space", "work space"}},
      {"workspace", " vm ", {"invalid_sandbox_backend", "未知的显式沙箱后端：vm", "vm"}},
      {"container", "host",
       {"requested_sandbox_unavailable", "isolated profile 需要已配置的 Docker 或 Remote 隔离后端；当前未提供",
        "isolated"}},
      {"isolated", "docker",
       {"requested_sandbox_unavailable", "isolated profile 需要已配置的 Docker 或 Remote 隔离后端；当前未提供",
        "isolated"}},
      {"workspace", "docker", {"requested_sandbox_unavailable", "显式请求的 docker 后端当前不可用", "docker"}},
      {"strict", "e2b", {"requested_sandbox_unavailable", "显式请求的 remote 后端当前不可用", "remote"}},
  };
  for (const Case& c : cases) {
    auto result = resolve(settings_with(c.profile, c.backend));
    ASSERT_FALSE(result) << c.profile << "/" << c.backend;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(SandboxProfile, EmptyProfileFollowsTheWorkspaceSwitch) {
  types::SystemSettings s = settings_with("  ");
  EXPECT_EQ((*resolve(s))->mode, SandboxMode::workspace);
  s.sandbox_workspace = true;
  EXPECT_EQ((*resolve(s))->mode, SandboxMode::workspace_deny);
}

TEST(SandboxProfile, EnforcementOfThisMachine) {
  const std::string policy_only =
      "当前为应用层策略：无法强制阻断子进程网络（curl 等）；三平台行为一致。内核/容器禁网已延后。";
  struct Case {
    std::string what;
    std::string profile;
    bool os_enforce;
    bool block_net;
    const OsSandboxSupport* os;
    SandboxBackend backend;
    std::string label;
    std::string strength;
    bool kernel;
    bool net_blocked;
    std::optional<std::string> degrade;
  };
  const Case cases[] = {
      {"policy only, workspace", "workspace", false, false, &kLandlockFull, SandboxBackend::host_policy, "host_policy",
       "policy", false, false, std::nullopt},
      {"policy only, strict", "strict", false, false, &kLandlockFull, SandboxBackend::host_policy, "host_policy",
       "policy", false, false, policy_only},
      {"mode off never enforces", "off", true, true, &kLandlockFull, SandboxBackend::host_policy, "host_policy",
       "policy", false, false, std::nullopt},
      {"strict with Landlock, network open", "strict", true, false, &kLandlockFull, SandboxBackend::os_worker,
       "os_worker", "os", true, false, "OS 写强制已启用；子进程网络仍可用（可在设置中开启「子进程禁网」）"},
      {"workspace with Landlock", "workspace", true, false, &kLandlockFull, SandboxBackend::os_worker, "os_worker",
       "os", true, false, std::nullopt},
      {"strict with Landlock, network blocked", "strict", true, true, &kLandlockFull, SandboxBackend::os_worker,
       "os_worker", "os", true, true, std::nullopt},
      {"kernel without network rules", "read_only", true, true, &kLandlockNoNet, SandboxBackend::os_worker,
       "os_worker", "os", true, false,
       "OS 写强制已启用；子进程网络仍可用（内核 Landlock ABI 3 不支持子进程禁网，需要 ABI 4）"},
      {"kernel without Landlock", "workspace", true, true, &kNoLandlock, SandboxBackend::host_policy, "host_policy",
       "policy", false, false, "OS 写强制不可用（内核不支持 Landlock）；当前为应用层策略。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    types::SystemSettings s = settings_with(c.profile);
    s.sandbox_os_enforce = c.os_enforce;
    s.sandbox_block_child_net = c.block_net;
    auto policy = resolve(s, *c.os);
    ASSERT_TRUE(policy);
    const SandboxPolicy& p = **policy;
    EXPECT_EQ(p.backend, c.backend);
    EXPECT_EQ(p.caps.backend, c.label);
    EXPECT_EQ(p.caps.strength, c.strength);
    EXPECT_EQ(p.caps.enforcement, c.strength == "os" ? "full" : "partial");
    EXPECT_EQ(p.caps.path_deny_kernel, c.kernel);
    EXPECT_EQ(p.caps.child_net_blocked, c.net_blocked);
    EXPECT_EQ(p.child_net_blocked, c.net_blocked);
    EXPECT_EQ(p.os_enforce, c.kernel);
    EXPECT_EQ(p.caps.degrade_reason, c.degrade);
    EXPECT_FALSE(p.win_app_container);
  }
}

TEST(SandboxProfile, BaseCapsAndPolicyFields) {
  const EnforcementCaps open = base_enforcement_caps(SandboxMode::off, false);
  EXPECT_FALSE(open.fs_write_enforced);
  EXPECT_FALSE(open.path_deny_enforced);
  EXPECT_TRUE(base_enforcement_caps(SandboxMode::workspace, true).path_deny_enforced);
  EXPECT_TRUE(base_enforcement_caps(SandboxMode::workspace_deny, false).path_deny_enforced);
  EXPECT_FALSE(base_enforcement_caps(SandboxMode::workspace_deny, false).fs_read_enforced);
  EXPECT_TRUE(base_enforcement_caps(SandboxMode::read_only, false).fs_read_enforced);

  const fs::path dir = test_support::make_scratch_dir("profile");
  fs::create_directories(dir / "extra");
  types::SystemSettings s = settings_with("workspace", "host_policy");
  s.authorized_folders = {(dir / "extra/.").string(), (dir / "missing").string(), "relative/dir", ""};
  s.sandbox_mask_host_paths = true;
  s.sensitive_path_guard = false;
  auto policy = resolve(s, kLandlockFull, (dir / "extra").string());
  ASSERT_TRUE(policy);
  const SandboxPolicy& p = **policy;
  EXPECT_EQ(p.extra_roots, std::vector<std::string>{(dir / "extra").string()});
  EXPECT_EQ(p.workspace_root, "/w");
  EXPECT_EQ(p.app_data_root, "/data");
  EXPECT_EQ(p.skills_dir, "/data/skills");
  EXPECT_EQ(p.subagent_write_scope, (dir / "extra").string());
  EXPECT_TRUE(p.caps.process_isolated);
  EXPECT_TRUE(p.mask_host_paths);
  EXPECT_FALSE(p.sensitive_path_guard);
  EXPECT_EQ(p.caps.profile, "workspace");
  EXPECT_FALSE(p.workspace_volume_root);
  EXPECT_FALSE(p.config_error);
  fs::remove_all(dir);
}

TEST(SandboxStatus, ReportsThisPlatformInReportOrder) {
  types::SystemSettings s = settings_with("strict");
  s.sandbox_os_enforce = true;
  s.scheduled_task_permission = "ask";
  auto policy = resolve(s);
  ASSERT_TRUE(policy);
  (void)record_sandbox_denial(SandboxMode::strict, "/x", "拒绝", "/x", false);
  const SandboxStatus status = describe_sandbox_status(**policy, s, "standard", kLandlockFull);
  const nlohmann::ordered_json json = sandbox_status_json(status);

  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  const std::vector<std::string> expected_keys = {
      "platform", "platformLabel", "support", "caps", "profile", "backend", "maskHostPaths", "osEnforce",
      "sensitivePathGuard", "subagentIsolateWorkDir", "scheduledTaskPermission", "permissionMode", "workDir",
      "appDataDir", "fsDenyCount", "recentDenies", "profileWriteScopeKey", "profileReadScopeKey",
      "crossPlatformNoteKey"};
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(json["platform"], "linux");
  EXPECT_EQ(json["platformLabel"], "Linux");
  EXPECT_EQ(json["support"].dump(),
            R"({"osSandboxSupported":true,"childNetFilterSupported":true,"details":"Linux · host_policy + Landlock ABI 7 写强制 + 可选 deny network"})");
  EXPECT_EQ(json["caps"]["backend"], "os_worker");
  EXPECT_EQ(json["caps"].begin().key(), "profile");
  EXPECT_EQ(json["profile"], "strict");
  EXPECT_EQ(json["backend"], "os_worker");
  EXPECT_EQ(json["osEnforce"], true);
  EXPECT_EQ(json["scheduledTaskPermission"], "ask");
  EXPECT_EQ(json["permissionMode"], "standard");
  EXPECT_EQ(json["workDir"], "/w");
  EXPECT_EQ(json["appDataDir"], "/data");
  EXPECT_GE(json["fsDenyCount"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(json["recentDenies"].back()["reason"], "拒绝\n[sandbox: file access denied under strict mode]");
  EXPECT_EQ(json["profileWriteScopeKey"], "sys_sandbox_scope_write_strict");
  EXPECT_EQ(json["profileReadScopeKey"], "sys_sandbox_scope_read_strict");
  EXPECT_EQ(json["crossPlatformNoteKey"], "sys_sandbox_cross_platform_note");

  EXPECT_EQ(platform_sandbox_support(kLandlockNoNet).details, "Linux · host_policy + Landlock ABI 3 写强制（不支持 deny network）");
  const SandboxPlatformSupport none = platform_sandbox_support(kNoLandlock);
  EXPECT_FALSE(none.os_sandbox_supported);
  EXPECT_FALSE(none.child_net_filter_supported);
  EXPECT_EQ(none.details, "Linux · host_policy（Landlock 不可用：内核不支持 Landlock）");
}

TEST(SandboxStatus, ScopeKeysByMode) {
  struct Case {
    std::string profile;
    std::string write;
    std::string read;
  };
  const Case cases[] = {
      {"off", "sys_sandbox_scope_write_off", "sys_sandbox_scope_read_open"},
      {"workspace", "sys_sandbox_scope_write_workspace", "sys_sandbox_scope_read_open"},
      {"workspace_deny", "sys_sandbox_scope_write_workspace", "sys_sandbox_scope_read_deny"},
      {"read_only", "sys_sandbox_scope_write_readonly", "sys_sandbox_scope_read_workspace"},
  };
  for (const Case& c : cases) {
    const types::SystemSettings s = settings_with(c.profile);
    const SandboxStatus status = describe_sandbox_status(**resolve(s), s, "", kLandlockFull);
    EXPECT_EQ(status.profile_write_scope_key, c.write) << c.profile;
    EXPECT_EQ(status.profile_read_scope_key, c.read) << c.profile;
  }
}

TEST(OsSandboxSupport, ProbeAnswersEitherWay) {
  const OsSandboxSupport& support = os_sandbox_support();
  EXPECT_EQ(support.landlock_abi == 0, !support.unavailable.empty());
}

TEST(SandboxMessages, Footers) {
  EXPECT_EQ(sandbox_runner_failed_message("boom", ""),
            "boom\n[sandbox: runner failed under workspace mode — the command did not run]");
  const std::string once = sandbox_runner_failed_message("boom", "strict");
  EXPECT_EQ(sandbox_runner_failed_message(once, "strict"), once);
  EXPECT_EQ(sandbox_start_failed_message("no such file", "read_only"),
            "(exit ?)\nerror: 无法启动命令：no such file\n[sandbox: runner failed under read_only mode — the command "
            "did not run]");
  EXPECT_EQ(sandbox_os_refused_message("landlock", "strict"),
            "拒绝执行（OS 沙箱）：landlock\n[sandbox: runner failed under strict mode — the command did not run]");
}

TEST(SandboxMessages, AnnotateDenial) {
  const std::string footer = "\n[sandbox: file access denied under workspace mode]";
  const std::string escalation =
      "\n[sandbox: escalation available — retry this exact command after the folder is authorized; do not invent "
      "another command]";
  struct Case {
    std::optional<std::string> label;
    bool not_liftable;
    bool no_approval;
    std::string out;
  };
  const Case cases[] = {
      {std::nullopt, false, false, "x" + footer},
      {"fs.read", false, false, "x" + footer},
      {"shell:dangerous", false, false, "x"},
      {"shell:dangerous", true, false, "x" + footer},
      {"net.write", false, false, "x" + footer},
      {"fs.write:external", false, false, "x" + footer + escalation},
      {"fs.write:external", true, false, "x" + footer},
      {"fs.write:external", false, true, "x" + footer},
  };
  for (const Case& c : cases) {
    const std::string out = annotate_sandbox_denial("x", "workspace", SandboxAccess{c.label, c.not_liftable, c.no_approval});
    EXPECT_EQ(out, c.out) << c.label.value_or("(none)");
    EXPECT_EQ(annotate_sandbox_denial(out, "workspace", SandboxAccess{c.label, c.not_liftable, c.no_approval}), out);
  }
}

}  // namespace
}  // namespace hadrel::agent_core
