#include <hadrel_lib/run/approval_answers.hpp>

#include <gtest/gtest.h>

#include <hadrel_agent_core/sandbox/user_path_grant.hpp>
#include <hadrel_agent_runtime/approval.hpp>
#include <hadrel_repos/settings_values.hpp>

#include <filesystem>
#include <hadrel_agent_runtime/question_registry.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_repos/permission_rules.hpp>
#include <hadrel_util/host_paths.hpp>

#include "session_commands_store.hpp"

namespace hadrel::app {
namespace approval_answers_test {

using agent_runtime::ApprovalDecision;

device_agent::ApprovalResolveRequest answer(std::string id, bool approved, bool always = false, bool session = false) {
  device_agent::ApprovalResolveRequest request;
  request.request_id = std::move(id);
  request.approved = approved;
  request.always = always;
  request.session = session;
  return request;
}

// The core state of the session command tests: a migrated main store behind the core lock.
class ApprovalAnswers : public product_dispatch::session_commands_store::SessionCommandStore {
 protected:

  agent_runtime::PendingApprovalHandle ask(std::string id, std::string kind = "",
                                           std::string metadata = R"({"path":"/outside/a.txt"})",
                                           std::string run_id = "r1") {
    agent_runtime::ApprovalRequest r;
    r.request_id = std::move(id);
    r.session_id = "s1";
    r.run_id = std::move(run_id);
    r.tool = "write_file";
    r.description = "write a.txt";
    r.permission_scope = "write";
    r.approval_persistable = true;
    if (!kind.empty()) r.kind = kind;
    r.metadata = std::move(metadata);
    return agent_runtime::register_pending_approval(std::move(r), util::CancellationToken());
  }
  std::optional<std::string> rule(std::string_view scope) {
    auto action = repos::find_permission_action(conn(), "write_file", scope);
    EXPECT_TRUE(action);
    return action ? *action : std::nullopt;
  }
};

TEST_F(ApprovalAnswers, AnAlwaysAnswerBecomesAPermissionRuleAndIsAnsweredOnce) {
  auto waiting = ask("a1");
  const std::uint64_t revision = core_->connection->permission_rules_revision();
  auto resolved = resolve_approval_request(answer("a1", true, true), core_);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(*resolved);
  EXPECT_EQ(waiting.receiver.try_take(), (ApprovalDecision{true, true, false}));
  EXPECT_EQ(rule(""), "allow");
  EXPECT_NE(core_->connection->permission_rules_revision(), revision);  // runs read the rules again
  EXPECT_EQ(rule("another-session"), "allow");

  auto again = resolve_approval_request(answer("a1", false), core_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(ApprovalAnswers, ASessionAnswerIsRememberedForThatSessionOnly) {
  auto waiting = ask("a2");
  auto resolved = resolve_approval_request(answer("a2", false, false, true), core_);
  ASSERT_TRUE(resolved && *resolved);
  EXPECT_EQ(waiting.receiver.try_take(), (ApprovalDecision{false, false, true}));
  EXPECT_EQ(rule("s1"), "deny");
  EXPECT_EQ(rule("s2"), std::nullopt);
}

TEST_F(ApprovalAnswers, ApprovalFoldersAreCheckedAgainstTheRequestAndTheRunsSandbox) {
  const std::string root = (std::filesystem::canonical(dir_) / "grant").string();
  std::filesystem::create_directories(root + "/docs");
  const std::string metadata = R"({"path":")" + root + R"(/docs/a.txt","targetKind":"file"})";
  auto pending = [&](std::string id, std::string meta) {
    return ask(std::move(id), "external_path", std::move(meta), "run-folders");
  };
  auto with_folder = [](std::string id, std::optional<std::string> folder) {
    auto a = answer(std::move(id), true);
    a.authorize_folder = std::move(folder);
    return a;
  };

  // No sandbox policy registered for the run: refused, and the run is told no.
  auto first = pending("f1", metadata);
  auto refused = resolve_approval_request(with_folder("f1", std::nullopt), core_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, -32603);
  EXPECT_EQ(refused.error().message, "运行已结束或未登记沙箱策略，请重新发起任务后再授权");
  EXPECT_FALSE(refused.error().data);
  EXPECT_EQ(first.receiver.try_take(), ApprovalDecision{});

  auto policy = std::make_shared<agent_core::SandboxPolicy>();
  agent_core::register_run_sandbox("run-folders", policy);
  struct Case {
    std::string name;
    std::string metadata;
    std::optional<std::string> folder;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"outside the request", metadata, "/tmp", "授权目录不属于当前审批路径（approval-folder-mismatch）"},
      {"root folder", R"({"path":"/a.txt","targetKind":"file"})", std::nullopt, "授权根过宽（盘符或用户主目录）"},
      {"the first path's folder", metadata, std::nullopt, std::nullopt},
      {"named and matching", metadata, root + "/docs", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "case-" + std::to_string(n++);
    auto waiting = pending(id, c.metadata);
    auto resolved = resolve_approval_request(with_folder(id, c.folder), core_);
    if (c.error) {
      ASSERT_FALSE(resolved) << c.name;
      EXPECT_EQ(resolved.error().message, *c.error) << c.name;
      EXPECT_EQ(waiting.receiver.try_take(), ApprovalDecision{}) << c.name;
    } else {
      ASSERT_TRUE(resolved && *resolved) << c.name;
      EXPECT_TRUE(waiting.receiver.try_take()->allowed) << c.name;
    }
  }
  EXPECT_EQ(policy->user_path_grants.snapshot(), std::vector<std::string>{root + "/docs"});
  auto stored = repos::get_setting_value(conn(), "system");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(nlohmann::json::parse(**stored)["authorizedFolders"], nlohmann::json::array({root + "/docs"}));

  // A run whose sandbox refuses new grants.
  auto locked_policy = std::make_shared<agent_core::SandboxPolicy>();
  locked_policy->config_error = agent_core::SandboxConfigError{"沙箱已锁定", "不再授权", std::nullopt};
  agent_core::register_run_sandbox("run-folders", locked_policy);
  auto locked = pending("locked", metadata);
  auto refusal = resolve_approval_request(with_folder("locked", std::nullopt), core_);
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().message, "沙箱已锁定: 不再授权");

  // Refusing needs no folder.
  auto denied = pending("denied", metadata);
  auto answered = resolve_approval_request(answer("denied", false), core_);
  ASSERT_TRUE(answered && *answered);
  agent_core::unregister_run_sandbox("run-folders");
}

TEST_F(ApprovalAnswers, AnAnswerToNoQuestionResolvesNothing) {
  auto answered = answer_question_request("nobody-asked", "x");
  ASSERT_TRUE(answered);
  EXPECT_FALSE(*answered);
  auto asked = agent_runtime::register_pending_question("asked", "s1");
  answered = answer_question_request("asked", "x");
  ASSERT_TRUE(answered);
  EXPECT_TRUE(*answered);
  EXPECT_EQ(asked.receiver.try_take(), "x");
}

}  // namespace approval_answers_test
}  // namespace hadrel::app
