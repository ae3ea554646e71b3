#include <hadrel_agent_runtime/durable_question.hpp>
#include <hadrel_agent_runtime/question_registry.hpp>

#include <gtest/gtest.h>

#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/run_waits_repo.hpp>

#include "../../hadrel-repos/tests/repos_test_store.hpp"
#include "question_store.hpp"

namespace hadrel::agent_runtime {
namespace durable_question_test {

using repos::RunStatus;
using repos::RunWaitStatus;
namespace qs = question_store;

class DurableQuestion : public repos::repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(qs::seed(conn()), "");
  }
  void TearDown() override {
    // The registries are process-wide: leave nothing behind for the next test.
    cancel_pending_question(qs::kRequest, qs::kSession);
    (void)finish_live_question_wait(qs::kRequest, true, false);
    MigratedStore::TearDown();
  }

  repos::RunWaitRecord create(const NewRunWait& wait = qs::question_wait()) {
    auto created = create_question_wait(conn(), wait, qs::state_version(conn()), wait.resume_key);
    EXPECT_TRUE(created) << (created ? "" : created.error().text());
    return created ? *created : repos::RunWaitRecord{};
  }
  repos::RunWaitRecord stored(const std::string& wait_id) {
    auto found = repos::get_run_wait(conn(), wait_id);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : repos::RunWaitRecord{};
  }
  RunStatus run_status() {
    auto run = repos::get_agent_run(conn(), qs::kRun);
    return run && *run ? (*run)->status : RunStatus::failed;
  }
  // An answer recorded durably by an earlier acknowledgement.
  void resolve_in_store(const std::string& wait_id, const std::string& response) {
    ASSERT_TRUE(conn().execute_with(
        "UPDATE run_waits SET status = 'resolved', response_json = ?, revision = 2 WHERE wait_id = ?", response,
        wait_id));
  }
  // The live side of a created wait, as the ask_user tool sets it up.
  PendingQuestionHandle ask_live(const repos::RunWaitRecord& wait) {
    auto handle = register_pending_question(wait.resume_key, wait.session_id);
    bind_question(wait.resume_key, QuestionBinding{path_, wait.wait_id, wait.session_id});
    return handle;
  }
};

TEST_F(DurableQuestion, CreatingRecordsTheWaitAndMovesTheRunToWaitingUser) {
  const auto wait = create();
  EXPECT_EQ(wait.wait_id.size(), 20u);
  EXPECT_EQ(wait.status, RunWaitStatus::pending);
  EXPECT_EQ(wait.revision, 1);
  EXPECT_EQ(wait.kind, "ask_user_answer_v1");
  EXPECT_EQ(wait.resume_key, qs::kRequest);
  EXPECT_EQ(wait.created_at, wait.updated_at);
  EXPECT_EQ(run_status(), RunStatus::waiting_user);

  auto journal = repos::list_run_events_after(conn(), repos::RunEventQuery{.run_id = qs::kRun});
  ASSERT_TRUE(journal);
  ASSERT_FALSE(journal->empty());
  EXPECT_EQ(journal->back().payload,
            (nlohmann::json{{"waitId", wait.wait_id}, {"kind", "ask_user_answer_v1"}, {"requestId", qs::kRequest}}));
}

TEST_F(DurableQuestion, ASecondCreateReadsTheSameRowBackAndRefusesAChangedAction) {
  const auto input = qs::question_wait();
  const auto first = create(input);
  const auto again = create(input);
  EXPECT_EQ(again, first);

  auto changed = input;
  changed.request_json = R"({"question":"Other?"})";
  auto refused = create_question_wait(conn(), changed, qs::state_version(conn()), qs::kRequest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid parameter: run wait immutable action changed");
  EXPECT_EQ(stored(first.wait_id), first);
}

TEST_F(DurableQuestion, CreateRefusesIncompleteOrForeignIdentities) {
  struct Case {
    const char* name;
    std::function<void(NewRunWait&)> change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no tool call", [](NewRunWait& w) { w.tool_call_id.clear(); },
       "invalid parameter: run wait immutable identity is incomplete"},
      {"negative generation", [](NewRunWait& w) { w.generation = -1; },
       "invalid parameter: run wait immutable identity is incomplete"},
      {"other generation", [](NewRunWait& w) { w.generation = 3; },
       "invalid parameter: run wait run/session/generation identity mismatch"},
      {"other session", [](NewRunWait& w) { w.session_id = "s2"; },
       "invalid parameter: run wait run/session/generation identity mismatch"},
      {"unknown tool execution", [](NewRunWait& w) { w.tool_execution_id = "te-missing"; },
       "invalid parameter: run wait tool execution identity mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wait = qs::question_wait();
    c.change(wait);
    auto refused = create_question_wait(conn(), wait, qs::state_version(conn()), wait.resume_key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.error);
  }
  EXPECT_EQ(run_status(), RunStatus::running);
  auto none = repos::find_run_wait_for_tool_call(conn(), qs::kRun, qs::kCall);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(DurableQuestion, CreateOnAFinishedRunIsRejectedAndLeavesNoRow) {
  ASSERT_TRUE(repos::set_agent_run_status(conn(), qs::kRun, RunStatus::failed, nlohmann::json::object()));
  auto refused = create_question_wait(conn(), qs::question_wait(), qs::state_version(conn()), qs::kRequest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "invalid parameter: durable question wait transition rejected: run state or generation changed");
  auto none = get_run_wait_by_resume_key(conn(), qs::kRequest);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(DurableQuestion, ContinuationRoundTripsInBothForms) {
  QuestionContinuation c{1, "ask_user_answer_v1", "req", "msg", "abc"};
  const std::string text = serialize_continuation(c);
  EXPECT_EQ(text,
            R"({"schemaVersion":1,"kind":"ask_user_answer_v1","requestId":"req","assistantMessageId":"msg","actionSha256":"abc"})");
  EXPECT_EQ(parse_continuation(text), c);
  EXPECT_EQ(parse_continuation(R"([1,"ask_user_answer_v1","req","msg","abc"])"), c);
  for (const char* bad : {"{}", "[1,2]", "\"x\"", "not json", R"({"schemaVersion":-1,"kind":"k","requestId":"r",
      "assistantMessageId":"m","actionSha256":"a"})"}) {
    EXPECT_FALSE(parse_continuation(bad)) << bad;
  }
}

TEST_F(DurableQuestion, ValidationFollowsTheRunMessageAndToolCall) {
  const auto wait = create();
  ASSERT_TRUE(validate_question_continuation(conn(), wait));

  auto broken = wait;
  broken.continuation_json = "[]";
  EXPECT_EQ(validate_question_continuation(conn(), broken).error(), "unsupported question continuation");
  broken = wait;
  broken.resume_key = "other";
  EXPECT_EQ(validate_question_continuation(conn(), broken).error(), "question continuation identity mismatch");
  broken = wait;
  broken.generation = 1;
  EXPECT_EQ(validate_question_continuation(conn(), broken).error(), "stale question generation");

  ASSERT_TRUE(conn().execute_with("UPDATE messages SET tool_calls = ? WHERE id = ?",
                                  R"([{"id":"call-1","name":"ask_user","arguments":"{}"}])", qs::kMessage));
  EXPECT_EQ(validate_question_continuation(conn(), wait).error(), "question tool call changed");
  ASSERT_TRUE(conn().execute_with("DELETE FROM messages WHERE id = ?", qs::kMessage));
  EXPECT_EQ(validate_question_continuation(conn(), wait).error(), "question message missing");

  ASSERT_TRUE(repos::set_agent_run_status(conn(), qs::kRun, RunStatus::succeeded, nlohmann::json::object()));
  EXPECT_EQ(validate_question_continuation(conn(), wait).error(), "question run already ended");
}

TEST_F(DurableQuestion, ALiveAnswerResolvesTheWaitOnceAndReachesTheAskingCall) {
  const auto wait = create();
  auto handle = ask_live(wait);
  EXPECT_TRUE(submit_question_answer(qs::kRequest, "blue"));
  EXPECT_EQ(handle.receiver.try_take(), "blue");

  const auto resolved = stored(wait.wait_id);
  EXPECT_EQ(resolved.status, RunWaitStatus::resolved);
  EXPECT_EQ(resolved.revision, 2);
  EXPECT_EQ(resolved.response_json, R"({"answer":"blue"})");
  EXPECT_TRUE(resolved.resolved_at);

  // Nothing is pending any more: the second answer is refused.
  EXPECT_FALSE(submit_question_answer(qs::kRequest, "red"));
  EXPECT_EQ(stored(wait.wait_id).response_json, R"({"answer":"blue"})");
  auto finished = finish_live_question_wait(qs::kRequest, true, false);
  ASSERT_TRUE(finished);
  EXPECT_FALSE(*finished);
}

TEST_F(DurableQuestion, AnAnswerAfterTheDeadlineExpiresTheWaitAndIsRefused) {
  auto input = qs::question_wait();
  input.deadline_at = util::now_unix_ms() - 1;
  const auto wait = create(input);
  auto handle = ask_live(wait);
  EXPECT_FALSE(submit_question_answer(qs::kRequest, "blue"));
  EXPECT_FALSE(handle.receiver.try_take());
  EXPECT_EQ(stored(wait.wait_id).status, RunWaitStatus::expired);
  // The live question stays pending (the user may be told and answer again).
  EXPECT_EQ(open_session_questions(qs::kSession).request_ids, std::vector<std::string>{qs::kRequest});
}

TEST_F(DurableQuestion, ARepeatedAcknowledgementAcceptsOnlyTheSameAnswer) {
  const auto wait = create();
  resolve_in_store(wait.wait_id, R"({"answer":"blue"})");
  auto handle = ask_live(wait);
  EXPECT_FALSE(submit_question_answer(qs::kRequest, "red"));
  EXPECT_FALSE(handle.receiver.try_take());
  EXPECT_TRUE(submit_question_answer(qs::kRequest, "blue"));
  EXPECT_EQ(handle.receiver.try_take(), "blue");
}

TEST_F(DurableQuestion, AnUnboundQuestionIsHandedOverDirectly) {
  auto handle = register_pending_question("plain", qs::kSession);
  EXPECT_TRUE(submit_question_answer("plain", "yes"));
  EXPECT_EQ(handle.receiver.try_take(), "yes");
  EXPECT_FALSE(submit_question_answer("never-asked", "yes"));
}

TEST_F(DurableQuestion, ALiveTimeOutCancelsTheWaitAndResumesTheRun) {
  const auto wait = create();
  {
    auto handle = ask_live(wait);
    auto finished = finish_live_question_wait(qs::kRequest, false, false);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_FALSE(*finished);
    cancel_pending_question(qs::kRequest, qs::kSession);
  }
  const auto cancelled = stored(wait.wait_id);
  EXPECT_EQ(cancelled.status, RunWaitStatus::cancelled);
  EXPECT_EQ(cancelled.cancel_reason_json, R"({"reason":"live_timeout"})");
  EXPECT_EQ(cancelled.revision, 2);
  EXPECT_EQ(run_status(), RunStatus::running);
  // A late answer finds nothing pending.
  EXPECT_FALSE(submit_question_answer(qs::kRequest, "blue"));
}

TEST_F(DurableQuestion, ACancelledWaitKeepsTheRunWaitingForItsCanceller) {
  const auto wait = create();
  auto handle = ask_live(wait);
  auto finished = finish_live_question_wait(qs::kRequest, false, true);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(stored(wait.wait_id).cancel_reason_json, R"({"reason":"cancelled"})");
  EXPECT_EQ(run_status(), RunStatus::waiting_user);
}

TEST_F(DurableQuestion, ATimeOutAfterADurableAnswerReturnsThatAnswer) {
  const auto wait = create();
  resolve_in_store(wait.wait_id, R"({"answer":"late"})");
  auto handle = ask_live(wait);
  auto finished = finish_live_question_wait(qs::kRequest, false, false);
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished, "late");
  EXPECT_EQ(stored(wait.wait_id).status, RunWaitStatus::resolved);
}

TEST(AskUserTimeouts, ParseClampAndFallBack) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t ms;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 120000}, {"5", 10000}, {"9999", 600000}, {"+30", 30000},
                                         {" 45 ", 45000}, {"-1", 120000}, {"soon", 120000}, {"", 120000},
                                         {"+", 120000}, {"99999999999999999999999", 120000}}) {
    EXPECT_EQ(ask_user_timeout_ms_from(c.value), c.ms) << (c.value ? *c.value : "unset");
  }
  EXPECT_EQ(ask_user_deadline_ms_from(false, "30", std::nullopt), std::nullopt);
  EXPECT_EQ(ask_user_deadline_ms_from(false, "30", "bad"), std::nullopt);
  EXPECT_EQ(ask_user_deadline_ms_from(false, "30", "20"), 20000u);
  EXPECT_EQ(ask_user_deadline_ms_from(true, std::nullopt, "20"), 120000u);
  EXPECT_EQ(ask_user_deadline_ms_from(true, "30", std::nullopt), 30000u);
}

TEST(AskUserDeadline, SaturatesAtTheLargestValue) {
  EXPECT_EQ(ask_user_wait_deadline(1000), 86'401'000);
  EXPECT_EQ(ask_user_wait_deadline(std::numeric_limits<std::int64_t>::max() - 5),
            std::numeric_limits<std::int64_t>::max());
}

}  // namespace durable_question_test
}  // namespace hadrel::agent_runtime
