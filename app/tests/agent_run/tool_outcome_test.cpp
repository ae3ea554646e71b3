#include <hadrel_lib/agent/run/repeat_guard.hpp>
#include <hadrel_db/write_scope.hpp>
#include <hadrel_lib/agent/run/run_store_writes.hpp>
#include <hadrel_lib/agent/run/tool_outcome_recording.hpp>

#include <gtest/gtest.h>

#include "agent_run_fakes.hpp"

namespace hadrel::app::agent_run {
namespace tool_outcome_test {

using agent_run_fakes::run_sync;
using ToolOutcome = agent_run_fakes::RunStore;

TEST_F(ToolOutcome, StoresTheToolMessageThenEmitsTheResult) {
  auto recorded = run_sync(record_tool_outcome(state_, "call_1", "read_file", "contents", false));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(text("SELECT content FROM messages WHERE tool_call_id = 'call_1' AND role = 'tool'"), "contents");
  auto results = sink_->of<agent_runtime::ToolResultEvent>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result, "contents");
  EXPECT_EQ(results[0].is_error, false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_events WHERE event_type = 'tool.execution.failed'"), 0);
}

// One write for the row and its branch links; inside a caller's transaction
// the caller's commit or rollback decides; a refused row leaves nothing open.
TEST_F(ToolOutcome, AppendIsOneWriteThatLeavesNoTransactionOpen) {
  auto message = [](std::string id) {
    repos::MessageRecord m;
    m.id = std::move(id);
    m.session_id = "s1";
    m.role = "tool";
    m.content = "x";
    return m;
  };
  {
    core::CoreDbLock lock(*store_);
    auto first = append_message_in_one_write(lock.connection(), message("m1"));
    ASSERT_TRUE(first) << first.error().text();
    auto second = append_message_in_one_write(lock.connection(), message("m2"));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_FALSE(db::db_in_transaction(lock.connection()));

    auto duplicate = append_message_in_one_write(lock.connection(), message("m2"));
    EXPECT_FALSE(duplicate);
    EXPECT_FALSE(db::db_in_transaction(lock.connection()));

    ASSERT_TRUE(lock->execute("BEGIN"));
    ASSERT_TRUE(append_message_in_one_write(lock.connection(), message("m3")));
    EXPECT_TRUE(db::db_in_transaction(lock.connection()));
    ASSERT_TRUE(lock->execute("ROLLBACK"));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE session_id = 's1'"), 2);
  EXPECT_EQ(text("SELECT parent_id FROM message_parents WHERE message_id = 'm2'"), "m1");
  EXPECT_EQ(text("SELECT leaf_message_id FROM session_branch_state WHERE session_id = 's1'"), "m2");
}

TEST_F(ToolOutcome, FailureFactsOnlyWithTheLedgerAndOnePrimaryCause) {
  ASSERT_TRUE(run_sync(record_tool_outcome(state_, "call_0", "write_file", "boom", true)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_events WHERE event_type = 'tool.execution.failed'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE role = 'tool'"), 1);

  state_.run.durable_ledger = true;
  ASSERT_TRUE(run_sync(record_tool_outcome(state_, "call_1", "write_file", "boom", true)));
  auto second = run_sync(record_tool_outcome(state_, "call_2", "queue_channel_delivery", "no chat", true));
  ASSERT_TRUE(second) << second.error().message << " " << second.error().detail.value_or("");
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_events WHERE event_type = 'tool.execution.failed'"), 2);
  const auto first = count("SELECT journal_id FROM run_events WHERE event_type = 'tool.execution.failed' ORDER BY journal_id LIMIT 1");
  EXPECT_EQ(count("SELECT primary_cause_journal_id FROM agent_runs WHERE run_id = 'r1'"), first);
  EXPECT_EQ(text("SELECT payload_json FROM run_events WHERE event_type = 'tool.execution.failed' ORDER BY journal_id DESC"),
            R"({"callId":"call_2","code":"CHANNEL_REPLY_TARGET_MISSING","safeSummary":"The channel reply target is unavailable.","tool":"queue_channel_delivery"})");
  EXPECT_EQ(sink_->of<agent_runtime::ToolResultEvent>().back().is_error, true);
}

TEST_F(ToolOutcome, CompletesOnlyAResolvedQuestion) {
  auto insert_wait = [&](const std::string& id, const std::string& call, const std::string& status) {
    exec("INSERT INTO run_waits (wait_id, run_id, session_id, generation, kind, tool_call_id, action_sha256, "
         "request_json, continuation_json, resume_key, revision, status, created_at, updated_at) VALUES ('" +
         id + "', 'r1', 's1', 3, 'ask_user_answer_v1', '" + call + "', 'h', '{}', '{}', 'k" + id + "', 4, '" + status +
         "', 1, 1)");
  };
  insert_wait("w1", "call_q1", "pending");
  insert_wait("w2", "call_q2", "resolved");
  ASSERT_TRUE(run_sync(record_tool_outcome(state_, "call_q1", "ask_user", "later", false)));
  ASSERT_TRUE(run_sync(record_tool_outcome(state_, "call_q2", "ask_user", "yes", false)));
  EXPECT_EQ(text("SELECT status FROM run_waits WHERE wait_id = 'w1'"), "pending");
  EXPECT_EQ(text("SELECT status FROM run_waits WHERE wait_id = 'w2'"), "completed");
  EXPECT_EQ(count("SELECT revision FROM run_waits WHERE wait_id = 'w2'"), 5);
  EXPECT_EQ(text("SELECT payload_json FROM run_events WHERE event_type = 'RunResumed'"), R"({"wait":"w2"})");
}

TEST_F(ToolOutcome, InterruptionFillAnswersOnlyTheUnanswered) {
  std::vector<llm::LlmToolCall> calls = {{"call_a", "write_file", "{}", {}}, {"call_b", "read_file", "{}", {}},
                                         {"", "think", "{}", {}}, {"call_c", "run_command", "{}", {}}};
  auto filled = run_sync(fill_interrupted(state_, calls, {"call_b"}));
  EXPECT_EQ(filled, (std::vector<std::string>{"call_a", "call_c"}));
  EXPECT_EQ(text("SELECT content FROM messages WHERE tool_call_id = 'call_c'"), std::string(kInterruptedToolResult));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE tool_call_id = 'call_b'"), 0);
}

TEST_F(ToolOutcome, RepeatGuardStopsTheThirdIdenticalWrite) {
  auto call = [&](std::string_view tool, std::string_view args) {
    record_repeat_signature(state_.turn_facts, tool, args);
    return check_repeat(state_, tool, args);
  };
  EXPECT_FALSE(call("write_file", "{\"a\":1}"));
  EXPECT_FALSE(call("write_file", "{\"a\":1}"));
  auto stop = call("write_file", "{\"a\":1}");
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, (RunStop{"LOOP_REPEAT", "检测到连续以相同参数调用写操作（疑似死循环），已停止。", "loop_repeat", {}}));

  state_.turn_facts = {};
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(call("read_file", "{}"));
  state_.turn_facts = {};
  EXPECT_FALSE(call("apply_edit", "x"));
  EXPECT_FALSE(call("apply_edit", "x"));
  EXPECT_FALSE(call("apply_edit", "y"));
  EXPECT_FALSE(call("apply_edit", "x"));
}

TEST_F(ToolOutcome, AdvisoryRepeatGuardNotesOnce) {
  state_.run.repeat_guard_advisory = true;
  for (int i = 0; i < 5; ++i) {
    record_repeat_signature(state_.turn_facts, "write_file", "{}");
    EXPECT_FALSE(check_repeat(state_, "write_file", "{}"));
  }
  EXPECT_EQ(state_.system_notes, std::vector<std::string>{std::string(kRepeatAdvisoryNote)});
}

TEST(PermissionTimeoutText, MinutesAndAdvice) {
  EXPECT_EQ(permission_timeout_text(false, true), "权限确认超时（1 分钟），未执行该工具。");
  EXPECT_EQ(permission_timeout_text(true, false),
            "权限确认超时（10 分钟），未执行该工具。没有新的授权信息时，避免重复提交同一操作或换工具发起相同的审批。"
            "继续能独立完成的步骤；仍依赖这项授权的，在汇报中说明未执行的步骤和所需确认。");
  EXPECT_EQ(doom_loop_stop("x").reason, "doom_loop");
}

}  // namespace tool_outcome_test
}  // namespace hadrel::app::agent_run
