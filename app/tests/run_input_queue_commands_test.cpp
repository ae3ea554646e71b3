#include <gtest/gtest.h>

#include <hadrel_agent_runtime/approval.hpp>
#include <hadrel_agent_runtime/message_queue.hpp>
#include <hadrel_agent_runtime/question_registry.hpp>
#include <hadrel_agent_runtime/running_runs.hpp>

#include "run_commands_store.hpp"

namespace hadrel::app::product_dispatch {
namespace run_input_queue_commands_test {

class RunInputQueueCommands : public run_commands_store::RunCommandStore {
 protected:
  nlohmann::json enqueue(nlohmann::json args) {
    args["sessionId"] = "s1";
    auto answer = runs("enqueue_run_input", std::move(args));
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or(nlohmann::json());
  }
  std::string failure(std::string_view name, nlohmann::json args) {
    auto answer = runs(name, std::move(args));
    EXPECT_FALSE(answer) << name << " answered " << answer->dump();
    return answer ? std::string() : answer.error();
  }
  std::vector<std::string> listed_ids() {
    auto listed = runs("list_run_input_queue", {{"sessionId", "s1"}});
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> out;
    for (const auto& item : listed.value_or(nlohmann::json::array())) out.push_back(item["id"]);
    return out;
  }
};

TEST_F(RunInputQueueCommands, EnqueueAppendsInStepsAndReadsTextModeAndRun) {
  const auto first = enqueue({{"text", "  one "}});
  EXPECT_EQ(first["position"], 1024);
  EXPECT_EQ(first["text"], "one");
  EXPECT_EQ(first["mode"], "followUp");
  EXPECT_EQ(first["revision"], 1);
  EXPECT_EQ(first["priority"], 0);
  EXPECT_TRUE(first["runId"].is_null());
  EXPECT_FALSE(first.contains("consumed"));
  EXPECT_TRUE(std::string(first["id"]).starts_with("qi_"));

  EXPECT_EQ(enqueue({{"content", "two"}, {"mode", nullptr}})["position"], 2048);

  struct ModeCase {
    nlohmann::json mode;
    std::string word;
  };
  for (const ModeCase& c : {ModeCase{"Follow-Up", "followUp"}, ModeCase{" NEXT ", "nextTurn"},
                            ModeCase{"steer", "steer"}, ModeCase{"next_turn", "nextTurn"}}) {
    EXPECT_EQ(enqueue({{"text", "m"}, {"mode", c.mode}})["mode"], c.word) << c.mode;
  }

  add_run("r-live", "s1", "running");
  EXPECT_EQ(enqueue({{"text", "bound"}, {"runId", "r-live"}})["runId"], "r-live");
  // A blank run id counts as none.
  EXPECT_TRUE(enqueue({{"text", "x"}, {"runId", "  "}})["runId"].is_null());
}

TEST_F(RunInputQueueCommands, EnqueueFailures) {
  add_run("r-done", "s1", "succeeded");
  add_run("r-other", "s2", "running");
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{"text", "x"}}, "sessionId required"},
      {{{"sessionId", "s1"}}, "content required"},
      {{{"sessionId", "s1"}, {"text", "x"}, {"mode", 5}}, "mode must be a string"},
      {{{"sessionId", "s1"}, {"text", "x"}, {"mode", " later "}}, "unsupported run input mode: later"},
      {{{"sessionId", "s1"}, {"text", "x"}, {"runId", "r-done"}}, "RUN_INPUT_RUN_NOT_ACTIVE: 当前运行已结束"},
      {{{"sessionId", "s1"}, {"text", "x"}, {"runId", "r-other"}}, "RUN_INPUT_RUN_MISMATCH: 运行不属于当前会话"},
      {{{"sessionId", "s1"}, {"text", "x"}, {"runId", "r-none"}}, "RUN_INPUT_RUN_NOT_ACTIVE: 当前运行不存在"},
      {{{"sessionId", "nope"}, {"text", "x"}},
       R"({"code":"session-not-found","hint":"queue ops require a session owned by the current host DB",)"
       R"("message":"session not found in this tenant"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure("enqueue_run_input", c.args), c.error) << c.args.dump();
  EXPECT_TRUE(listed_ids().empty());
}

TEST_F(RunInputQueueCommands, EnqueueBindsARunThatIsStartingButHasNoRowYet) {
  agent_runtime::RunningRunHold hold("r-starting", "s1");
  EXPECT_EQ(enqueue({{"text", "early"}, {"runId", "r-starting"}})["runId"], "r-starting");
}

TEST_F(RunInputQueueCommands, PendingApprovalAndQuestionTakeTheTextInstead) {
  agent_runtime::ApprovalRequest request;
  request.request_id = "perm-1";
  request.session_id = "s1";
  request.run_id = "r-wait";
  request.tool = "write_file";
  request.approval_persistable = true;
  auto handle = agent_runtime::register_pending_approval(request, util::CancellationToken());

  // A short text that is no decision leaves the request pending.
  const auto hint = enqueue({{"text", "嗯"}});
  EXPECT_EQ(hint["consumed"], "approval_hint");
  EXPECT_EQ(hint["runId"], "r-wait");
  EXPECT_FALSE(handle.receiver.try_take());

  const auto approved = enqueue({{"text", "始终允许"}});
  EXPECT_EQ(approved["consumed"], "approval");
  EXPECT_TRUE(std::string(approved["id"]).starts_with("consumed-"));
  EXPECT_EQ(approved["position"], 0);
  auto decision = handle.receiver.try_take();
  ASSERT_TRUE(decision);
  EXPECT_TRUE(decision->allowed);
  // The remembered answer became a permission rule.
  auto rule = conn().query_row("SELECT action FROM permission_rules WHERE tool = 'write_file'");
  ASSERT_TRUE(rule && *rule);
  EXPECT_EQ((*rule)->get_string(0).value_or(""), "allow");

  auto question = agent_runtime::register_pending_question("q-1", "s1");
  const auto answered = enqueue({{"text", "the answer"}, {"runId", "r-q"}});
  EXPECT_EQ(answered["consumed"], "question");
  EXPECT_EQ(answered["runId"], "r-q");
  EXPECT_EQ(question.receiver.try_take(), std::optional<std::string>("the answer"));

  EXPECT_TRUE(listed_ids().empty());
}

TEST_F(RunInputQueueCommands, UpdateChecksModeRevisionAndDispatchState) {
  const auto item = enqueue({{"text", "draft"}});
  const std::string id = item["id"];
  EXPECT_EQ(failure("update_run_input", {{"sessionId", "s1"}, {"id", id}, {"text", "x"}, {"expectedRevision", 1},
                                         {"mode", "Follow-Up"}}),
            "unsupported run input mode: Follow-Up");
  for (const nlohmann::json& revision : {nlohmann::json(1.5), nlohmann::json("1"), nlohmann::json(nullptr)}) {
    EXPECT_EQ(failure("update_run_input",
                      {{"sessionId", "s1"}, {"id", id}, {"text", "x"}, {"expectedRevision", revision}, {"mode", "steer"}}),
              "expectedRevision is required");
  }
  EXPECT_EQ(failure("update_run_input",
                    {{"sessionId", "s1"}, {"id", id}, {"text", "x"}, {"expectedRevision", 7}, {"mode", "steer"}}),
            "RUN_INPUT_REVISION_CONFLICT: 队列项已发生变化");
  EXPECT_EQ(failure("update_run_input",
                    {{"sessionId", "s1"}, {"id", "gone"}, {"text", "x"}, {"expectedRevision", 1}, {"mode", "steer"}}),
            "RUN_INPUT_NOT_FOUND: 队列项不存在");

  auto edited = runs("update_run_input", {{"sessionId", "s1"}, {"id", id}, {"text", " final "},
                                          {"expectedRevision", 1}, {"mode", "next"}});
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ((*edited)["text"], "final");
  EXPECT_EQ((*edited)["mode"], "nextTurn");
  EXPECT_EQ((*edited)["revision"], 2);

  add_run("r1", "s1", "running");
  ASSERT_TRUE(runs("dispatch_run_input_now", {{"sessionId", "s1"}, {"runId", "r1"}, {"id", id}, {"expectedRevision", 2}}));
  EXPECT_EQ(failure("update_run_input",
                    {{"sessionId", "s1"}, {"id", id}, {"text", "x"}, {"expectedRevision", 3}, {"mode", "steer"}}),
            "RUN_INPUT_ALREADY_DISPATCHED: 消息已提交给 Agent，正在等待安全注入点");
}

TEST_F(RunInputQueueCommands, MoveRenumbersAndRaisesOnlyTheMovedRevision) {
  const std::string a = enqueue({{"text", "a"}})["id"];
  const std::string b = enqueue({{"text", "b"}})["id"];
  const auto c_item = enqueue({{"text", "c"}});
  const std::string c = c_item["id"];
  exec("UPDATE run_input_queue SET updated_at = 77 WHERE id != '" + c + "'");

  EXPECT_EQ(failure("move_run_input", {{"sessionId", "s1"}, {"id", c}, {"expectedRevision", 1}}),
            "RUN_INPUT_QUEUE_CONFLICT: beforeId/afterId 必须且只能提供一个");
  EXPECT_EQ(failure("move_run_input",
                    {{"sessionId", "s1"}, {"id", c}, {"expectedRevision", 1}, {"beforeId", a}, {"afterId", b}}),
            "RUN_INPUT_QUEUE_CONFLICT: beforeId/afterId 必须且只能提供一个");
  EXPECT_EQ(failure("move_run_input", {{"sessionId", "s1"}, {"id", c}, {"expectedRevision", 1}, {"beforeId", c}}),
            "RUN_INPUT_QUEUE_CONFLICT: 排序参照项已发生变化");

  auto moved = runs("move_run_input", {{"sessionId", "s1"}, {"id", c}, {"expectedRevision", 1}, {"beforeId", a}});
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_EQ(moved->size(), 3u);
  const std::vector<std::string> order{c, a, b};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*moved)[i]["id"], order[i]);
    EXPECT_EQ((*moved)[i]["position"], 1024 * static_cast<int>(i + 1));
    EXPECT_EQ((*moved)[i]["revision"], order[i] == c ? 2 : 1);
    if (order[i] != c) {
      EXPECT_EQ((*moved)[i]["updatedAt"], 77);
    }
  }
  EXPECT_EQ(listed_ids(), order);
  // The next enqueue lands after the renumbered queue.
  EXPECT_EQ(enqueue({{"text", "d"}})["position"], 4096);
  EXPECT_EQ(failure("move_run_input", {{"sessionId", "s1"}, {"id", c}, {"expectedRevision", 1}, {"afterId", b}}),
            "RUN_INPUT_REVISION_CONFLICT: 队列项已发生变化");
}

TEST_F(RunInputQueueCommands, DispatchChecksTheRunAndPutsLaterDispatchesFirst) {
  add_run("r1", "s1", "running");
  add_run("r-done", "s1", "cancelled");
  add_run("r-other", "s2", "running");
  const std::string a = enqueue({{"text", "a"}})["id"];
  const std::string b = enqueue({{"text", "b"}})["id"];
  {
    // A run only starting in this process does not count for a dispatch.
    agent_runtime::RunningRunHold hold("r-starting", "s1");
    EXPECT_EQ(failure("dispatch_run_input_now",
                      {{"sessionId", "s1"}, {"runId", "r-starting"}, {"id", a}, {"expectedRevision", 1}}),
              "RUN_INPUT_RUN_NOT_ACTIVE: 当前运行不存在");
  }
  EXPECT_EQ(failure("dispatch_run_input_now",
                    {{"sessionId", "s1"}, {"runId", "r-other"}, {"id", a}, {"expectedRevision", 1}}),
            "RUN_INPUT_RUN_MISMATCH: 运行不属于当前会话");
  EXPECT_EQ(failure("dispatch_run_input_now",
                    {{"sessionId", "s1"}, {"runId", "r-done"}, {"id", a}, {"expectedRevision", 1}}),
            "RUN_INPUT_RUN_NOT_ACTIVE: 当前运行已结束");
  EXPECT_EQ(failure("dispatch_run_input_now", {{"sessionId", "s1"}, {"id", a}, {"expectedRevision", 1}}),
            "runId required");

  auto first = runs("dispatch_run_input_now", {{"sessionId", "s1"}, {"runId", "r1"}, {"id", a}, {"expectedRevision", 1}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->dump().substr(0, 40), R"({"injectionBoundary":"nextSafePoint","it)");
  EXPECT_EQ((*first)["status"], "accepted");
  EXPECT_EQ((*first)["item"]["position"], -1024);
  EXPECT_EQ((*first)["item"]["priority"], 100);
  EXPECT_EQ((*first)["item"]["mode"], "steer");
  EXPECT_EQ((*first)["item"]["runId"], "r1");
  auto second = runs("dispatch_run_input_now", {{"sessionId", "s1"}, {"runId", "r1"}, {"id", b}, {"expectedRevision", 1}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["item"]["position"], -2048);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{b, a}));
}

TEST_F(RunInputQueueCommands, CancelAndClearRemoveOneOrAll) {
  const std::string a = enqueue({{"text", "a"}})["id"];
  const std::string b = enqueue({{"text", "b"}})["id"];
  auto other = runs("enqueue_run_input", {{"sessionId", "s2"}, {"text", "theirs"}});
  ASSERT_TRUE(other) << other.error();

  const nlohmann::json ok{{"ok", true}};
  EXPECT_EQ(runs("cancel_run_input", {{"sessionId", "s1"}, {"id", "unknown"}}).value_or(nullptr), ok);
  // Another session's id is not this session's to cancel.
  EXPECT_EQ(runs("cancel_run_input", {{"sessionId", "s1"}, {"id", (*other)["id"]}}).value_or(nullptr), ok);
  EXPECT_EQ(runs("clear_run_input_queue", {{"sessionId", "s1"}, {"id", a}}).value_or(nullptr), ok);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{b}));
  EXPECT_EQ(runs("cancel_run_input", {{"sessionId", "s1"}}).value_or(nullptr), ok);
  EXPECT_TRUE(listed_ids().empty());
  auto theirs = runs("list_run_input_queue", {{"sessionId", "s2"}});
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->size(), 1u);
}

}  // namespace run_input_queue_commands_test
}  // namespace hadrel::app::product_dispatch
