#include <hadrel_lib/agent/loop/run_lifecycle.hpp>

#include <functional>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "../../agent_run/agent_run_fakes.hpp"
#include "../../observation_recorder.hpp"

namespace hadrel::app::agent_loop {
namespace run_lifecycle_test {

using agent_run::agent_run_fakes::run_sync;
using namespace std::chrono_literals;

// Records its calls into a shared log and answers as scripted.
class ScriptedHook final : public LifecycleHook {
 public:
  enum class Mode { answer, fail, panic, hang };
  ScriptedHook(std::string name, std::shared_ptr<std::vector<std::string>> log, Mode mode = Mode::answer,
               LifecycleDecision decision = {})
      : name_(std::move(name)), log_(std::move(log)), mode_(mode), decision_(std::move(decision)) {}

  boost::asio::awaitable<LifecycleHookResult> on_point(LifecycleContext context) override {
    log_->push_back(name_ + "@" + std::string(lifecycle_point_name(context.point)));
    switch (mode_) {
      case Mode::answer: co_return decision_;
      case Mode::fail: co_return std::unexpected(LifecycleHookError{"it broke", "custom_code"});
      case Mode::panic: throw std::runtime_error("boom");
      case Mode::hang: {
        util::CancellationToken never;
        auto waiting = never.cancelled();
        co_await std::move(waiting);
        co_return decision_;
      }
    }
    co_return decision_;
  }
  bool completes_at_once() const override { return at_once; }

  bool at_once = false;

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
  Mode mode_;
  LifecycleDecision decision_;
};

class RunLifecycleHooks : public ::testing::Test {
 protected:
  void SetUp() override { lifecycle = *RunLifecycle::create("run-1", "session-1"); }

  void add(std::string id, LifecyclePoint point, ScriptedHook::Mode mode = ScriptedHook::Mode::answer,
           LifecycleDecision decision = {}, std::int32_t priority = 0, bool may_reject = false,
           std::chrono::nanoseconds timeout = kObserverHookTimeout, bool at_once = false) {
    LifecycleRegistration r;
    r.point = point;
    r.priority = priority;
    r.may_reject = may_reject;
    r.timeout = timeout;
    auto hook = std::make_shared<ScriptedHook>(id, log, mode, decision);
    hook->at_once = at_once;
    r.hook = std::move(hook);
    ASSERT_TRUE(lifecycle->register_hook(*LifecycleHookId::create(id), std::move(r)));
  }

  LifecycleDispatchOutcome run(LifecyclePoint point) {
    return run_sync(run_lifecycle_point(lifecycle, util::CancellationToken{}, point));
  }

  std::shared_ptr<RunLifecycle> lifecycle;
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
};

TEST_F(RunLifecycleHooks, HooksRunByPriorityThenRegistrationOrder) {
  add("a", LifecyclePoint::turn_starting);
  add("b", LifecyclePoint::turn_starting);
  add("c", LifecyclePoint::turn_starting, ScriptedHook::Mode::answer, {}, 5);
  add("other", LifecyclePoint::turn_stopping);
  auto outcome = run(LifecyclePoint::turn_starting);
  ASSERT_TRUE(std::holds_alternative<LifecycleCompleted>(outcome));
  EXPECT_TRUE(std::get<LifecycleCompleted>(outcome).faults.empty());
  EXPECT_EQ(*log, (std::vector<std::string>{"c@turn/starting", "a@turn/starting", "b@turn/starting"}));
  log->clear();
  run(LifecyclePoint::request_ready);
  EXPECT_TRUE(log->empty());
}

TEST_F(RunLifecycleHooks, FaultsAreCollectedAndTheNextHookStillRuns) {
  add("slow", LifecyclePoint::step_completed, ScriptedHook::Mode::hang, {}, 0, false, 1ms);
  add("broken", LifecyclePoint::step_completed, ScriptedHook::Mode::fail);
  add("panicky", LifecyclePoint::step_completed, ScriptedHook::Mode::panic);
  add("greedy", LifecyclePoint::step_completed, ScriptedHook::Mode::answer,
      LifecycleDecision{LifecycleDecision::Kind::Reject, "no", "nope"});
  add("last", LifecyclePoint::step_completed);
  auto outcome = run(LifecyclePoint::step_completed);
  ASSERT_TRUE(std::holds_alternative<LifecycleCompleted>(outcome));
  const auto& faults = std::get<LifecycleCompleted>(outcome).faults;
  ASSERT_EQ(faults.size(), 4u);
  EXPECT_EQ(faults[0], (LifecycleFault{"slow", "hook exceeded its 1ms budget", "hook_timeout", false}));
  EXPECT_EQ(faults[1], (LifecycleFault{"broken", "it broke", "custom_code", false}));
  EXPECT_EQ(faults[2], (LifecycleFault{"panicky", "lifecycle hook future panicked", "hook_panicked", true}));
  EXPECT_EQ(faults[3],
            (LifecycleFault{"greedy", "hook is not allowed to perform Reject", "hook_authority_violation", false}));
  EXPECT_EQ(log->back(), "last@step/completed");
}

// Hooks that never suspend are awaited without the race: the same faults, in order.
TEST_F(RunLifecycleHooks, AtOnceHooksGiveTheSameFaults) {
  const auto at_once = [&](const char* id, ScriptedHook::Mode mode, LifecycleDecision decision = {}) {
    add(id, LifecyclePoint::step_completed, mode, std::move(decision), 0, false, kObserverHookTimeout, true);
  };
  at_once("broken", ScriptedHook::Mode::fail);
  at_once("panicky", ScriptedHook::Mode::panic);
  at_once("greedy", ScriptedHook::Mode::answer, LifecycleDecision{LifecycleDecision::Kind::Reject, "no", "nope"});
  at_once("last", ScriptedHook::Mode::answer);
  auto outcome = run(LifecyclePoint::step_completed);
  ASSERT_TRUE(std::holds_alternative<LifecycleCompleted>(outcome));
  const auto& faults = std::get<LifecycleCompleted>(outcome).faults;
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_EQ(faults[0], (LifecycleFault{"broken", "it broke", "custom_code", false}));
  EXPECT_EQ(faults[1], (LifecycleFault{"panicky", "lifecycle hook future panicked", "hook_panicked", true}));
  EXPECT_EQ(faults[2],
            (LifecycleFault{"greedy", "hook is not allowed to perform Reject", "hook_authority_violation", false}));
  EXPECT_EQ(*log, (std::vector<std::string>{"broken@step/completed", "panicky@step/completed",
                                            "greedy@step/completed", "last@step/completed"}));
}

TEST_F(RunLifecycleHooks, AnAllowedRejectStopsTheDispatch) {
  add("judge", LifecyclePoint::request_ready, ScriptedHook::Mode::answer,
      LifecycleDecision{LifecycleDecision::Kind::Reject, "too late", "late"}, 0, true);
  add("after", LifecyclePoint::request_ready);
  auto outcome = run(LifecyclePoint::request_ready);
  ASSERT_TRUE(std::holds_alternative<LifecycleRejected>(outcome));
  EXPECT_EQ(lifecycle_outcome_display(outcome), "lifecycle hook judge rejected (late): too late");
  EXPECT_EQ(log->size(), 1u);
}

TEST_F(RunLifecycleHooks, ACancelledTokenRunsNothing) {
  add("a", LifecyclePoint::turn_starting);
  util::CancellationToken cancel;
  cancel.cancel();
  auto outcome = run_sync(run_lifecycle_point(lifecycle, cancel, LifecyclePoint::turn_starting));
  EXPECT_TRUE(std::holds_alternative<LifecycleCancelled>(outcome));
  EXPECT_TRUE(log->empty());
}

TEST_F(RunLifecycleHooks, CreatedFiresOnceAndDisposalEndsEveryPoint) {
  add("run-audit.run/created", LifecyclePoint::run_created);
  add("run-audit.turn/starting", LifecyclePoint::turn_starting);
  add("run-audit.run/disposed", LifecyclePoint::run_disposed);
  add("tool-audit.pre", LifecyclePoint::tool_pre_execute);
  run_sync(poll_lifecycle_hook_point(lifecycle, LifecyclePoint::run_created));
  run_sync(poll_lifecycle_hook_point(lifecycle, LifecyclePoint::run_created));
  run_sync(poll_lifecycle_hook_point(lifecycle, LifecyclePoint::run_disposed));
  run_sync(poll_lifecycle_hook_point(lifecycle, LifecyclePoint::turn_starting));
  run_sync(poll_lifecycle_hook_point(lifecycle, LifecyclePoint::run_disposed));
  EXPECT_EQ(*log, (std::vector<std::string>{"run-audit.run/created@run/created",
                                            "run-audit.run/disposed@run/disposed"}));
  EXPECT_EQ(lifecycle->size(), 1u);  // only the tool audit stays
  run_sync(poll_lifecycle_hook_point(nullptr, LifecyclePoint::turn_starting));
}

TEST_F(RunLifecycleHooks, RegistrationChecksIdsTimeoutsAndTheCounter) {
  struct Case {
    std::string id;
    std::optional<InvalidStableIdKind> kind;
  };
  for (const auto& c : std::vector<Case>{{"", InvalidStableIdKind::Empty},
                                         {"   ", InvalidStableIdKind::Empty},
                                         {" padded", InvalidStableIdKind::SurroundingWhitespace},
                                         {std::string("bell\x07"), InvalidStableIdKind::ControlCharacter},
                                         {"c1\xC2\x85x", InvalidStableIdKind::ControlCharacter},
                                         {"fine.id", std::nullopt}}) {
    auto checked = check_stable_id(c.id, "lifecycle hook id");
    if (c.kind) {
      ASSERT_FALSE(checked) << c.id;
      EXPECT_EQ(checked.error().kind, *c.kind) << c.id;
    } else {
      EXPECT_TRUE(checked) << c.id;
    }
  }
  EXPECT_EQ(RunLifecycle::create("", "s").error().display(), "run id must not be empty");

  const auto id = [](const char* text) { return *LifecycleHookId::create(text); };
  LifecycleRegistration r;
  r.hook = std::make_shared<ScriptedHook>("x", log);
  EXPECT_EQ(lifecycle->register_hook(id("x"), r), 0u);
  const auto again = lifecycle->register_hook(id("x"), r);
  ASSERT_FALSE(again);
  EXPECT_EQ(agent_setup::lifecycle_registry_error_debug(again.error()), "DuplicateHookId(LifecycleHookId(\"x\"))");
  r.timeout = 0ms;
  const auto zero = lifecycle->register_hook(id("y"), r);
  ASSERT_FALSE(zero);
  EXPECT_EQ(agent_setup::lifecycle_registry_error_debug(zero.error()), "ZeroTimeout { hook_id: LifecycleHookId(\"y\") }");
  r.timeout = 1ms;
  EXPECT_EQ(lifecycle->register_hook(id("y"), r), 1u);
  lifecycle->set_next_sequence(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(lifecycle->register_hook(id("w"), r), std::numeric_limits<std::uint64_t>::max());
  const auto exhausted = lifecycle->register_hook(id("z"), r);
  ASSERT_FALSE(exhausted);
  EXPECT_TRUE(std::holds_alternative<RegistrationOrderExhausted>(exhausted.error()));
  EXPECT_EQ(lifecycle->snapshot(LifecyclePoint::run_created).front().id, "x");
}

TEST_F(RunLifecycleHooks, RunAuditHooksObserveEveryRunLevelPoint) {
  observation_recorder::ObservationRecorder observations;
  register_run_audit_hooks(*lifecycle);
  EXPECT_EQ(lifecycle->size(), 11u);
  run_sync(poll_lifecycle_hook_point(lifecycle, LifecyclePoint::request_error));
  run_sync(poll_lifecycle_hook_point(lifecycle, LifecyclePoint::step_admitting));
  run_sync(poll_lifecycle_hook_point(lifecycle, LifecyclePoint::tool_pre_execute));
  const auto seen = observations.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first_id, "run-1");
  EXPECT_EQ(seen[0].kind, "request/error");
  EXPECT_FALSE(seen[0].flag);
  EXPECT_EQ(seen[0].payload.dump(), R"({"observerOnly":true})");
  EXPECT_EQ(seen[1].kind, "step/admitting");
  EXPECT_TRUE(seen[1].flag);
  run_sync(dispose_run_lifecycle(lifecycle));
  EXPECT_EQ(lifecycle->size(), 0u);
}

TEST(ToolLifecycle, TheTwoStaticAuditsRecordEachToolCall) {
  EXPECT_EQ(build_tool_lifecycle(" r", "s").error().kind, InvalidStableIdKind::SurroundingWhitespace);
  auto registry = build_tool_lifecycle("run-1", "session-1");
  ASSERT_TRUE(registry);
  EXPECT_EQ((*registry)->select(LifecyclePoint::tool_pre_execute).at(0).hook_id, "tool-audit.pre");
  EXPECT_EQ((*registry)->select(LifecyclePoint::tool_post_execute).at(0).hook_id, "tool-audit.post");

  observation_recorder::ObservationRecorder observations;
  auto pre = agent_runtime::build_lifecycle_request("run-1", "session-1", "read_file",
                                                    agent_runtime::LifecycleRequestKind::tool_pre_execute);
  pre.payload = nlohmann::json{{"toolCallId", "call_1"}};
  auto post = agent_runtime::build_lifecycle_request("run-1", "session-1", "read_file",
                                                     agent_runtime::LifecycleRequestKind::tool_post_execute);
  post.payload = nlohmann::json{{"toolCallId", "call_1"}, {"failed", true}};
  auto bare = agent_runtime::build_lifecycle_request("run-1", "session-1", "",
                                                     agent_runtime::LifecycleRequestKind::tool_post_execute);
  for (auto* request : {&pre, &post, &bare}) {
    auto outcome = run_sync(agent_runtime::dispatch_lifecycle_hooks(**registry, *request, util::CancellationToken{}));
    EXPECT_TRUE(std::holds_alternative<agent_runtime::LifecycleCompleted>(outcome));
  }
  const auto seen = observations.seen();
  ASSERT_EQ(seen.size(), 2u);  // a request without the tool's name records nothing
  EXPECT_EQ(seen[0].kind, "tool/pre-execute");
  EXPECT_EQ(seen[0].second_id, "call_1");
  EXPECT_EQ(seen[0].payload.dump(), R"({"tool":"read_file"})");
  EXPECT_TRUE(seen[0].flag);
  EXPECT_EQ(seen[1].kind, "tool/post-execute");
  EXPECT_FALSE(seen[1].flag);
}

}  // namespace run_lifecycle_test
}  // namespace hadrel::app::agent_loop
