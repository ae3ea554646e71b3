#include <hadrel_core/run_lifecycle_hooks.hpp>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hadrel::core {
namespace run_lifecycle_hooks_test {

using Kind = RunWaitSignalKind;

// Records every dispatched event; the clock is set by the test.
struct Recorder {
  std::mutex mutex;
  std::vector<RunLifecycleEvent> events;
  std::int64_t now = 1000;

  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(event.hook_event_name);
    return out;
  }
};

class RunLifecycleHooks : public ::testing::Test {
 protected:
  std::shared_ptr<RunHookContext> make_context(repos::RunHooksSettings hooks = {}) {
    auto context = new_run_hook_context(
        std::move(hooks), RunHookIdentity{"run-1", "sess-1", "/work/dir", "local", "normal"},
        [this](const repos::RunHooksSettings&, RunLifecycleEvent event) {
          std::lock_guard lock(recorder_.mutex);
          recorder_.events.push_back(std::move(event));
        },
        [this] { return recorder_.now; });
    EXPECT_TRUE(context) << context.error();
    return *context;
  }

  void signal(RunHookContext& context, Kind kind, std::string request_id = {}, std::string run_id = "run-1") {
    observe_run_wait_signal(context, RunWaitSignal{kind, std::move(run_id), std::move(request_id)});
  }

  Recorder recorder_;
};

TEST_F(RunLifecycleHooks, InvalidHooksRefuseTheContext) {
  repos::RunHooksSettings hooks;
  hooks.hooks["RunStarted"].push_back(repos::RunHookGroup{std::nullopt, {repos::RunHookCommand{"  "}}});
  auto context = new_run_hook_context(hooks, RunHookIdentity{});
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(), "RunStarted: command is empty");
  hooks.hooks["Nope"] = {};
  EXPECT_EQ(new_run_hook_context(hooks, RunHookIdentity{}).error(), "unsupported hook event: Nope");
}

TEST_F(RunLifecycleHooks, QuestionWaitAndResume) {
  auto context = make_context();
  signal(*context, Kind::tool_result);  // not waiting: nothing
  signal(*context, Kind::question_request);
  signal(*context, Kind::question_request);  // already waiting: nothing
  EXPECT_EQ(context->wait_state().kind, RunWaitState::Kind::waiting_for_user);
  signal(*context, Kind::permission_request, "p1");  // waiting for the user: nothing
  signal(*context, Kind::tool_result);
  signal(*context, Kind::question_resolved);  // not waiting any more: nothing
  signal(*context, Kind::question_request);
  signal(*context, Kind::question_resolved);
  EXPECT_EQ(recorder_.names(), (std::vector<std::string>{"RunWaiting", "RunResumed", "RunWaiting", "RunResumed"}));
  for (const auto& event : recorder_.events) EXPECT_FALSE(event.terminal);
}

TEST_F(RunLifecycleHooks, PermissionWaitResumesOnlyForItsRequest) {
  auto context = make_context();
  signal(*context, Kind::permission_request, "p1");
  signal(*context, Kind::permission_resolved, "p2");
  signal(*context, Kind::tool_result);
  EXPECT_EQ(context->wait_state(), (RunWaitState{RunWaitState::Kind::waiting_for_approval, "p1"}));
  EXPECT_EQ(recorder_.names(), (std::vector<std::string>{"RunWaiting"}));
  signal(*context, Kind::permission_resolved, "p1");
  EXPECT_EQ(recorder_.names(), (std::vector<std::string>{"RunWaiting", "RunResumed"}));
  EXPECT_EQ(context->wait_state(), RunWaitState{});
}

TEST_F(RunLifecycleHooks, EventsOfAnotherRunChangeNothing) {
  auto context = make_context();
  signal(*context, Kind::question_request, {}, "child-run");
  signal(*context, Kind::permission_request, "p", "child-run");
  EXPECT_EQ(context->wait_state(), RunWaitState{});
  EXPECT_TRUE(recorder_.names().empty());
}

TEST_F(RunLifecycleHooks, EventCarriesTheRunIdentity) {
  auto context = make_context();
  const RunLifecycleEvent event = build_run_lifecycle_event(*context, "RunStarted", std::nullopt);
  EXPECT_EQ(event.schema_version, 1U);
  EXPECT_EQ(event.hook_event_name, "RunStarted");
  EXPECT_EQ(event.run_id, "run-1");
  EXPECT_EQ(event.session_id, "sess-1");
  EXPECT_EQ(event.cwd, "/work/dir");
  EXPECT_EQ(event.source, "local");
  EXPECT_EQ(event.permission_mode, "normal");
  EXPECT_EQ(event.timestamp, 1000);
  EXPECT_FALSE(event.terminal);
}

TEST_F(RunLifecycleHooks, InvalidUtf8WorkDirIsReplaced) {
  auto context = new_run_hook_context({}, RunHookIdentity{"r", "s", std::string("/w\xFF"), "local", "normal"},
                                      [](const repos::RunHooksSettings&, RunLifecycleEvent) {});
  ASSERT_TRUE(context);
  EXPECT_EQ(build_run_lifecycle_event(**context, "RunStarted", std::nullopt).cwd, "/w\xEF\xBF\xBD");
}

TEST_F(RunLifecycleHooks, StampsStrictlyIncreaseAndNeverGoBack) {
  auto context = make_context();
  std::vector<std::int64_t> stamps;
  for (int i = 0; i < 10; ++i) stamps.push_back(context->next_stamp());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(stamps[i], 1000 + i);
  recorder_.now = 500;  // the wall clock went back
  EXPECT_EQ(context->next_stamp(), 1010);
  recorder_.now = 5000;
  EXPECT_EQ(context->next_stamp(), 5000);
  recorder_.now = -7;  // before the epoch counts as 0
  EXPECT_EQ(context->next_stamp(), 5001);
}

TEST_F(RunLifecycleHooks, StampSaturatesAtTheLargestSignedValue) {
  auto context = make_context();
  recorder_.now = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(context->next_stamp(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(context->next_stamp(), std::numeric_limits<std::int64_t>::max());
}

TEST_F(RunLifecycleHooks, ConcurrentEmittersGetDistinctStamps) {
  auto context = make_context();
  std::vector<std::vector<std::int64_t>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& stamps : per_thread) {
    threads.emplace_back([&context, &stamps] {
      for (int i = 0; i < 250; ++i) stamps.push_back(context->next_stamp());
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::int64_t> all;
  for (const auto& stamps : per_thread) all.insert(all.end(), stamps.begin(), stamps.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), 1000);
  EXPECT_EQ(all.back(), 1999);
}

TEST_F(RunLifecycleHooks, TerminalOutcomeMapping) {
  struct Case {
    RunTerminalOutcome outcome;
    std::string name;
    RunLifecycleOutcome terminal;
  };
  const std::vector<Case> cases = {
      {RunSucceeded{}, "RunSucceeded", {"succeeded", std::nullopt, std::nullopt}},
      {RunFailed{"MODEL_ERROR", "boom"}, "RunFailed", {"failed", "MODEL_ERROR", "boom"}},
      {RunCancelled{"user stopped"}, "RunCancelled", {"cancelled", "CANCELLED", "user stopped"}},
      {RunNeedsReconciliation{"lost"}, "RunNeedsReconciliation", {"needs_reconciliation", "NEEDS_RECONCILIATION", "lost"}},
  };
  for (const Case& c : cases) {
    const auto [name, terminal] = run_outcome_event(c.outcome);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(terminal, c.terminal) << c.name;
  }
}

TEST_F(RunLifecycleHooks, TerminalEventResetsTheWaitAndCarriesItsOutcome) {
  auto context = make_context();
  signal(*context, Kind::question_request);
  dispatch_run_terminal_event(*context, RunCancelled{"stopped by user"});
  EXPECT_EQ(context->wait_state(), RunWaitState{});
  ASSERT_EQ(recorder_.names(), (std::vector<std::string>{"RunWaiting", "RunCancelled"}));
  const RunLifecycleEvent& cancelled = recorder_.events.back();
  ASSERT_TRUE(cancelled.terminal);
  EXPECT_EQ(*cancelled.terminal, (RunLifecycleOutcome{"cancelled", "CANCELLED", "stopped by user"}));
  EXPECT_GT(cancelled.timestamp, recorder_.events.front().timestamp);
}

TEST_F(RunLifecycleHooks, RunStartDispatchesRunStartedOrGoesOnWithoutHooks) {
  auto dispatch = [this](const repos::RunHooksSettings&, RunLifecycleEvent event) {
    std::lock_guard lock(recorder_.mutex);
    recorder_.events.push_back(std::move(event));
  };
  auto started = start_run_hooks({}, RunHookIdentity{"run-1", "s", "/w", "local", "normal"}, dispatch);
  ASSERT_TRUE(started);
  EXPECT_EQ(recorder_.names(), std::vector<std::string>{"RunStarted"});

  repos::RunHooksSettings invalid;
  invalid.hooks["Bogus"] = {};
  EXPECT_FALSE(start_run_hooks(invalid, RunHookIdentity{"run-2", "s", "/w", "local", "normal"}, dispatch));
  EXPECT_EQ(recorder_.names().size(), 1U);
}

TEST(HookTestRunIdentity, NamesTheTestRun) {
  const RunHookIdentity identity = hook_test_run_identity("/w", 1234);
  EXPECT_EQ(identity.run_id, "hook-test-1234");
  EXPECT_EQ(identity.session_id, "hook-test");
  EXPECT_EQ(identity.work_dir, "/w");
  EXPECT_EQ(identity.source, "test");
  EXPECT_EQ(identity.permission_mode, "default");
}

}  // namespace run_lifecycle_hooks_test
}  // namespace hadrel::core
