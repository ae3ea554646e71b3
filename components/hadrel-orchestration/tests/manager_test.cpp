#include <hadrel_orchestration/run_manager/manager.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "manager_test_fixture.hpp"

namespace hadrel::orchestration::manager_test {
namespace {

using repos::RunStatus;
using Kind = RunTerminalOutcome::Kind;

class RunManagerTest : public RunManagerFixture {
 protected:
  bool parked_in_lane(const std::string& run_id) {
    for (const auto& e : manager().events()) {
      if (e.tag == RunManagerEvent::Tag::waiting && e.run_id == run_id) return true;
    }
    return false;
  }
};

std::shared_ptr<Script> finishing(std::function<RunWorkerOutcome(const RunWorkerContext&)> finish) {
  auto script = std::make_shared<Script>();
  script->finish = std::move(finish);
  return script;
}

std::shared_ptr<Script> holding() {
  auto script = std::make_shared<Script>();
  script->hold = true;
  return script;
}

TEST_F(RunManagerTest, EachEndingIsOneJournalledTransitionPairThroughTheManager) {
  const std::string session = make_session();
  struct Case {
    std::string run_id;
    RunWorkerOutcome worker;
    RunTerminalOutcome expected;
    RunStatus status;
    std::string journal;
  };
  const std::vector<Case> cases = {
      {"ok", RunWorkerOutcome::succeeded({5, 6, 11}), RunTerminalOutcome::succeeded({5, 6, 11}), RunStatus::succeeded,
       "run.succeeded"},
      {"bad", RunWorkerOutcome::failed("E_TOOL", "tool broke", "tool", "detail", true),
       RunTerminalOutcome::failed("E_TOOL", "tool broke"), RunStatus::failed, "run.failed"},
      {"left", RunWorkerOutcome::needs_reconciliation("RUN_INCOMPLETE", "not done", true),
       RunTerminalOutcome::needs_reconciliation("RUN_INCOMPLETE", "not done"), RunStatus::needs_reconciliation,
       "run.needs_reconciliation"},
      {"stop", RunWorkerOutcome::cancelled(CancelReason::user_requested()),
       RunTerminalOutcome::cancelled(CancelReason::user_requested()), RunStatus::cancelled, "run.cancelled"},
  };
  for (const auto& c : cases) {
    auto result = submit(queued(c.run_id, session, finishing([w = c.worker](const RunWorkerContext&) { return w; })));
    ASSERT_TRUE(result.queued) << result.text;
    EXPECT_EQ(result.text, "accepted");
    EXPECT_EQ(outcome_of(result), c.expected) << c.run_id;
    const auto row = run(c.run_id);
    EXPECT_EQ(row.status, c.status) << c.run_id;
    EXPECT_EQ(event_types(c.run_id), (std::vector<std::string>{"run.queued", "run.running", c.journal})) << c.run_id;
  }
  // Each run of the lane started under the next generation.
  EXPECT_EQ(run("ok").generation, 1);
  EXPECT_EQ(run("stop").generation, 4);
  EXPECT_EQ(run("bad").error_code, "E_TOOL");
}

TEST_F(RunManagerTest, ALaneRunsItsQueuedRunsOneAtATimeInOrder) {
  const std::string session = make_session();
  auto first = holding();
  auto a = submit(queued("a", session, first));
  wait_started(*first);
  auto b = submit(queued("b", session, finishing([](const RunWorkerContext&) { return RunWorkerOutcome::succeeded(); })));
  auto c = submit(queued("c", session, finishing([](const RunWorkerContext&) { return RunWorkerOutcome::succeeded(); })));
  auto d = submit(queued("d", session, finishing([](const RunWorkerContext&) { return RunWorkerOutcome::succeeded(); })));
  EXPECT_EQ(run("b").status, RunStatus::queued);
  EXPECT_EQ(run("d").status, RunStatus::queued);
  first->release.cancel();
  for (auto* r : {&a, &b, &c, &d}) EXPECT_EQ(outcome_of(*r)->kind(), Kind::succeeded);
  EXPECT_EQ(logged(), (std::vector<std::string>{"start:a", "end:a", "start:b", "end:b", "start:c", "end:c", "start:d",
                                                "end:d"}));
}

TEST_F(RunManagerTest, AReplacementStopsTheActiveRunAndGoesBeforeOrdinaryRuns) {
  const std::string session = make_session();
  auto first = holding();
  auto a = submit(queued("a", session, first));
  wait_started(*first);
  auto behind = submit(queued("behind", session, finishing([](const RunWorkerContext&) {
    return RunWorkerOutcome::succeeded();
  })));
  auto replacement = submit(queued("new", session, finishing([](const RunWorkerContext&) {
    return RunWorkerOutcome::succeeded();
  }), /*queue_behind=*/false));
  // The replaced run ends as cancelled for the replacement, whatever its body answered.
  EXPECT_EQ(outcome_of(a), RunTerminalOutcome::cancelled(CancelReason::replaced()));
  EXPECT_EQ(outcome_of(replacement)->kind(), Kind::succeeded);
  EXPECT_EQ(outcome_of(behind)->kind(), Kind::succeeded);
  EXPECT_EQ(run("a").status, RunStatus::cancelled);
  EXPECT_EQ(run("a").cancel_reason, "replaced");
  const auto log = logged();
  EXPECT_LT(std::find(log.begin(), log.end(), "start:new"), std::find(log.begin(), log.end(), "start:behind"));
}

TEST_F(RunManagerTest, APanickingRunFailsWithItsCodeAndTheLaneGoesOn) {
  const std::string session = make_session();
  auto crash = finishing([](const RunWorkerContext&) -> RunWorkerOutcome { throw std::runtime_error("kaboom"); });
  auto crashed = submit(queued("crash", session, crash));
  auto next = submit(queued("next", session, finishing([](const RunWorkerContext&) {
    return RunWorkerOutcome::succeeded();
  })));
  EXPECT_EQ(outcome_of(crashed), RunTerminalOutcome::failed("run_worker_panicked", "kaboom"));
  EXPECT_EQ(run("crash").status, RunStatus::failed);
  EXPECT_EQ(run("crash").error_code, "run_worker_panicked");
  EXPECT_EQ(event_types("crash"), (std::vector<std::string>{"run.queued", "run.running", "run.failed"}));
  EXPECT_EQ(outcome_of(next)->kind(), Kind::succeeded);
}

TEST_F(RunManagerTest, CancellingARunBeforeAdmissionNeverStartsIt) {
  make_manager(AdmissionConfig{.global_running_limit = 1});
  const std::string busy_session = make_session();
  const std::string session = make_session();
  auto holder = holding();
  auto a = submit(queued("a", busy_session, holder));
  wait_started(*holder);
  auto never = std::make_shared<Script>();
  auto waiting = submit(queued("waiting", session, never));
  // Behind the held run in its own lane as well.
  auto queued_behind = submit(queued("behind", busy_session, never));
  settle_until([&] { return admission_->counts("db:" + path_).process_queued == 1; });

  runtime_->block_on(manager().cancel_run("waiting", CancelReason::user_requested()));
  runtime_->block_on(manager().cancel_run("behind", CancelReason::user_requested()));
  EXPECT_EQ(outcome_of(waiting), RunTerminalOutcome::cancelled(CancelReason::user_requested()));
  EXPECT_EQ(outcome_of(queued_behind), RunTerminalOutcome::cancelled(CancelReason::user_requested()));
  holder->release.cancel();
  EXPECT_EQ(outcome_of(a)->kind(), Kind::succeeded);
  EXPECT_EQ(never->starts.load(), 0);
  for (const std::string id : {"waiting", "behind"}) {
    EXPECT_EQ(run(id).status, RunStatus::cancelled) << id;
    EXPECT_FALSE(run(id).started_at.has_value()) << id;
  }
  // The run that owned its lane while waiting for admission was asked to stop first.
  EXPECT_EQ(event_types("waiting"), (std::vector<std::string>{"run.queued", "run.cancel_requested", "run.cancelled"}));
  EXPECT_EQ(event_types("behind"), (std::vector<std::string>{"run.queued", "run.cancelled"}));
  EXPECT_EQ(admission_->counts("db:" + path_).process_queued, 0u);
}

TEST_F(RunManagerTest, TheLaneHoldsAtMostItsCapacity) {
  const std::string session = make_session();
  make_manager({}, /*lane_capacity=*/3);
  auto holder = holding();
  auto a = submit(queued("a", session, holder));
  wait_started(*holder);
  std::vector<SubmitResult> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(submit(queued(fmt::format("q{}", i), session, std::make_shared<Script>())));
  auto refused = submit(queued("over", session, std::make_shared<Script>()));
  EXPECT_FALSE(refused.queued);
  EXPECT_EQ(refused.text, kQueueFull);
  EXPECT_EQ(outcome_of(refused), RunTerminalOutcome::failed("queue_full", "queue_full"));
  EXPECT_EQ(run("over").status, RunStatus::failed);
  EXPECT_EQ(run("over").error_code, "queue_full");
  holder->release.cancel();
  for (auto& w : waiting) EXPECT_EQ(outcome_of(w)->kind(), Kind::succeeded);
}

TEST_F(RunManagerTest, AWaitingRunKeepsItsLaneUntilItIsCancelled) {
  const std::string session = make_session();
  auto wait = finishing([](const RunWorkerContext&) { return RunWorkerOutcome::waiting("w-1", WaitKind::approval); });
  auto waiting = submit(queued("w", session, wait));
  auto next = submit(queued("next", session, std::make_shared<Script>()));
  settle_until([&] { return parked_in_lane("w"); });
  EXPECT_EQ(run("w").status, RunStatus::waiting_approval);
  EXPECT_FALSE(waiting.completion.is_ready());
  EXPECT_EQ(run("next").status, RunStatus::queued);

  runtime_->block_on(manager().cancel_run("w", CancelReason::user_requested()));
  EXPECT_EQ(outcome_of(waiting), RunTerminalOutcome::cancelled(CancelReason::user_requested()));
  EXPECT_EQ(run("w").status, RunStatus::cancelled);
  EXPECT_EQ(outcome_of(next)->kind(), Kind::succeeded);
}

TEST_F(RunManagerTest, FailedWritesBecomeTheirCodesAndAreNeverReportedAsSuccess) {
  const std::string session = make_session();
  store_->fail_wait = true;
  auto wait = finishing([](const RunWorkerContext&) { return RunWorkerOutcome::waiting("w-1", WaitKind::user); });
  auto unwaited = submit(queued("w", session, wait));
  auto o = outcome_of(unwaited);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->code(), "WAIT_STATE_PERSIST_FAILED");
  EXPECT_EQ(o->message(), "无法持久化等待态，任务已停止：wait write refused");
  EXPECT_EQ(run("w").status, RunStatus::failed);
  store_->fail_wait = false;

  store_->fail_terminal = true;
  auto lost = submit(queued("t", session, std::make_shared<Script>()));
  EXPECT_EQ(outcome_of(lost), RunTerminalOutcome::needs_reconciliation("TERMINAL_PERSIST_FAILED",
                                                                       "任务已结束，但终态持久化失败：disk full"));
  EXPECT_EQ(run("t").status, RunStatus::running);  // the row keeps its previous status
  store_->fail_terminal = false;

  store_->fail_queue = true;
  auto unqueued = submit(queued("q", session, std::make_shared<Script>()));
  EXPECT_FALSE(unqueued.queued);
  EXPECT_EQ(unqueued.text, kQueuedFailed);
  EXPECT_EQ(outcome_of(unqueued), RunTerminalOutcome::needs_reconciliation(
                                      "QUEUED_PERSIST_FAILED", "无法确认队列持久化，任务未启动：queue write refused"));
  store_->fail_queue = false;
}

TEST_F(RunManagerTest, SubmissionRefusals) {
  const std::string session = make_session();
  insert_run("foreign", session);
  auto foreign = runtime_->block_on(manager().submit_run(queued("foreign", session, std::make_shared<Script>()),
                                                         SubmitOptions{SubmissionPermit{}, false}));
  EXPECT_EQ(foreign.text, kSubmissionPermitMismatch);
  EXPECT_EQ(outcome_of(foreign), RunTerminalOutcome::failed("submission_permit_mismatch", "submission_permit_mismatch"));

  insert_run("holder", session);
  exec(fmt::format("UPDATE agent_runs SET status = 'waiting_user' WHERE run_id = 'holder'"));
  exec(fmt::format("INSERT INTO run_waits (wait_id, run_id, session_id, generation, kind, tool_call_id, "
                   "action_sha256, request_json, continuation_json, resume_key, status, created_at, updated_at) "
                   "VALUES ('w', 'holder', '{}', 0, 'user', 'c', 'x', '{{}}', '{{}}', 'k', 'pending', 1, 1)",
                   session));
  insert_run("barred", session);
  auto barred = runtime_->block_on(manager().submit_run(queued("barred", session, std::make_shared<Script>()),
                                                        SubmitOptions{manager().issue_submission_permit(), true}));
  EXPECT_EQ(barred.text, kSessionWaiting);
  EXPECT_EQ(run("barred").status, RunStatus::accepted);
}

TEST_F(RunManagerTest, AQueuedRunStartsAboveBothItsOwnAndTheLanesGeneration) {
  const std::string session = make_session();
  insert_run("g7", session);
  exec("UPDATE agent_runs SET generation = 7 WHERE run_id = 'g7'");
  auto run7 = queued("g7", session, std::make_shared<Script>());
  run7.queued_generation = 7;
  auto first = submit(std::move(run7), /*seed=*/false);
  EXPECT_EQ(outcome_of(first)->kind(), Kind::succeeded);
  EXPECT_EQ(run("g7").generation, 8);
  auto second = submit(queued("g0", session, std::make_shared<Script>()));
  EXPECT_EQ(outcome_of(second)->kind(), Kind::succeeded);
  EXPECT_EQ(run("g0").generation, 9);
}

TEST_F(RunManagerTest, ShutdownSettlesEveryRunItHolds) {
  const std::string busy = make_session();
  const std::string parked_session = make_session();
  const std::string durable_session = make_session();
  auto holder = holding();
  auto running = submit(queued("running", busy, holder));
  wait_started(*holder);
  auto pending = submit(queued("pending", busy, std::make_shared<Script>()));
  auto wait = finishing([](const RunWorkerContext&) { return RunWorkerOutcome::waiting("w", WaitKind::user); });
  auto parked = submit(queued("parked", parked_session, wait));
  auto durable_run = queued("durable", durable_session, wait);
  durable_run.spec.features.durable_wait = true;
  auto durable = submit(std::move(durable_run));
  // Parked: the wait is stored and the lane holds the run without a worker.
  settle_until([&] { return parked_in_lane("parked") && parked_in_lane("durable"); });

  const auto report = runtime_->block_on(manager().shutdown(std::chrono::seconds(10)));
  EXPECT_TRUE(report.graceful);
  EXPECT_EQ(report.timed_out, 0u);
  const auto shutdown = RunTerminalOutcome::cancelled(CancelReason::shutdown());
  EXPECT_EQ(outcome_of(running), shutdown);
  EXPECT_EQ(outcome_of(pending), shutdown);
  EXPECT_EQ(outcome_of(parked), shutdown);
  EXPECT_EQ(outcome_of(durable), std::nullopt);  // released: no outcome will come
  for (const std::string id : {"running", "pending", "parked"}) {
    EXPECT_EQ(run(id).status, RunStatus::cancelled) << id;
    EXPECT_EQ(run(id).cancel_reason, "shutdown") << id;
  }
  EXPECT_EQ(run("durable").status, RunStatus::waiting_user);
  EXPECT_FALSE(manager().accepting());
  auto late = submit(queued("late", busy, std::make_shared<Script>()));
  EXPECT_EQ(late.text, kRunManagerShuttingDown);
}

TEST_F(RunManagerTest, FiftyRunsStartedAtOnceAcrossFiveSessionsEndWithFiftyTerminalRows) {
  std::vector<std::string> sessions;
  for (int s = 0; s < 5; ++s) sessions.push_back(make_session());
  std::vector<QueuedRun> runs;
  for (int i = 0; i < 50; ++i) {
    const std::string id = fmt::format("run-{:02}", i);
    insert_run(id, sessions[i % 5]);
    runs.push_back(queued(id, sessions[i % 5], std::make_shared<Script>()));
  }
  // All fifty submissions race each other on the runtime.
  std::mutex results_mutex;
  std::vector<SubmitResult> results;
  util::CancellationToken all_submitted;
  std::atomic<int> submitted{0};
  for (auto& r : runs) {
    boost::asio::co_spawn(runtime_->executor(),
                          manager().submit_run(std::move(r), SubmitOptions{manager().issue_submission_permit(), false}),
                          [&](std::exception_ptr, SubmitResult result) {
                            std::lock_guard lock(results_mutex);
                            results.push_back(std::move(result));
                            if (submitted.fetch_add(1) + 1 == 50) all_submitted.cancel();
                          });
  }
  runtime_->block_on(all_submitted.cancelled());
  int succeeded = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r.queued) << r.text;
    auto o = outcome_of(r);
    if (o && o->kind() == Kind::succeeded) ++succeeded;
  }
  EXPECT_EQ(succeeded, 50);
  auto terminal_rows = conn().query_row("SELECT COUNT(*) FROM agent_runs WHERE status = 'succeeded'");
  auto terminal_events = conn().query_row("SELECT COUNT(*) FROM run_events WHERE event_type = 'run.succeeded'");
  auto distinct = conn().query_row(
      "SELECT COUNT(DISTINCT run_id) FROM run_events WHERE event_type IN ('run.succeeded', 'run.failed', "
      "'run.cancelled', 'run.needs_reconciliation')");
  EXPECT_EQ(*(**terminal_rows).get_i64(0), 50);
  EXPECT_EQ(*(**terminal_events).get_i64(0), 50);
  EXPECT_EQ(*(**distinct).get_i64(0), 50);
}

}  // namespace
}  // namespace hadrel::orchestration::manager_test
