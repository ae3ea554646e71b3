#include <hadrel_lib/run/approval_answers.hpp>

#include <gtest/gtest.h>

#include <hadrel_agent_runtime/approval.hpp>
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

  agent_runtime::PendingApprovalHandle ask(std::string id, std::string kind = "") {
    agent_runtime::ApprovalRequest r;
    r.request_id = std::move(id);
    r.session_id = "s1";
    r.run_id = "r1";
    r.tool = "write_file";
    r.description = "write a.txt";
    r.permission_scope = "write";
    r.approval_persistable = true;
    if (!kind.empty()) r.kind = kind;
    r.metadata = R"({"path":"/outside/a.txt"})";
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
  auto resolved = resolve_approval_request(answer("a1", true, true), core_);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(*resolved);
  EXPECT_EQ(waiting.receiver.try_take(), (ApprovalDecision{true, true, false}));
  EXPECT_EQ(rule(""), "allow");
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

TEST_F(ApprovalAnswers, AFolderGrantIsNotAvailableAndRefusesTheCall) {
  auto waiting = ask("a3", "external_path");
  auto refused = resolve_approval_request(answer("a3", true), core_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, -32603);
  ASSERT_TRUE(refused.error().data);
  EXPECT_EQ((*refused.error().data)["code"], "NOT_AVAILABLE_IN_BUILD");
  EXPECT_EQ(waiting.receiver.try_take(), ApprovalDecision{});

  // Refusing needs no folder.
  auto denied = ask("a4", "external_path");
  auto answered = resolve_approval_request(answer("a4", false), core_);
  ASSERT_TRUE(answered && *answered);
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
