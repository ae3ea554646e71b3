#include <hadrel_agent_runtime/lifecycle_hooks.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace hadrel::agent_runtime {
namespace lifecycle_hooks_test {

using namespace std::chrono_literals;
using L = AuthorizationLevel;

LifecycleOutcome dispatch(const LifecycleHookRegistry& registry, LifecycleRequest request,
                          util::CancellationToken cancel = {}) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, dispatch_lifecycle_hooks(registry, std::move(request), std::move(cancel)),
                                    boost::asio::use_future);
  io.run();
  return done.get();
}

LifecycleRequest pre_execute() { return build_lifecycle_request("r1", "s1", "write_file", LifecycleRequestKind::tool_pre_execute); }

LifecycleHookRegistration hook(std::string id, LifecycleEffect effect, std::vector<std::string>* trace,
                               std::int32_t priority = 0) {
  LifecycleHookRegistration r;
  r.hook_id = id;
  r.point = LifecycleHookPoint::tool_pre_execute;
  r.priority = priority;
  r.authority = {true, true, true};
  r.handler = [id, effect, trace](const LifecycleRequest&, L) -> boost::asio::awaitable<LifecycleEffect> {
    if (trace) trace->push_back(id);
    co_return effect;
  };
  return r;
}

TEST(LifecycleRequest, ToolKindsPickTheToolPoints) {
  EXPECT_EQ(pre_execute().point, LifecycleHookPoint::tool_pre_execute);
  auto post = build_lifecycle_request("r", "s", "t", LifecycleRequestKind::tool_post_execute);
  EXPECT_EQ(lifecycle_hook_point_name(post.point), "tool/post-execute");
  EXPECT_EQ(lifecycle_hook_point_name(LifecycleHookPoint::run_disposed), "run/disposed");
}

TEST(LifecycleRegistry, RefusesPaddedIds) {
  LifecycleHookRegistry registry;
  EXPECT_FALSE(registry.register_hook(hook(" padded", LifecycleEffect::observe(), nullptr)));
  EXPECT_FALSE(registry.register_hook(hook("", LifecycleEffect::observe(), nullptr)));
  EXPECT_TRUE(registry.register_hook(hook("tool-execution.once", LifecycleEffect::observe(), nullptr)));
}

TEST(LifecycleDispatch, RunsByPriorityThenRegistrationOrder) {
  LifecycleHookRegistry registry;
  std::vector<std::string> trace;
  ASSERT_TRUE(registry.register_hook(hook("a", LifecycleEffect::observe(), &trace, 1)));
  ASSERT_TRUE(registry.register_hook(hook("b", LifecycleEffect::observe(), &trace, 1)));
  ASSERT_TRUE(registry.register_hook(hook("high", LifecycleEffect::observe(), &trace, 5)));
  auto other = hook("other-point", LifecycleEffect::observe(), &trace, 9);
  other.point = LifecycleHookPoint::tool_post_execute;
  ASSERT_TRUE(registry.register_hook(std::move(other)));

  auto outcome = dispatch(registry, pre_execute());
  ASSERT_TRUE(std::holds_alternative<LifecycleCompleted>(outcome));
  EXPECT_EQ(trace, (std::vector<std::string>{"high", "a", "b"}));
}

TEST(LifecycleDispatch, AuthorityAndLoosening) {
  LifecycleHookRegistry registry;
  auto rewrite = hook("no-rewrite", LifecycleEffect::rewrite(L::deny), nullptr, 3);
  rewrite.authority = {true, false, true};
  ASSERT_TRUE(registry.register_hook(std::move(rewrite)));
  ASSERT_TRUE(registry.register_hook(hook("raise", LifecycleEffect::rewrite(L::require_approval), nullptr, 2)));
  ASSERT_TRUE(registry.register_hook(hook("loosen", LifecycleEffect::contribute(L::allow), nullptr, 1)));
  ASSERT_TRUE(registry.register_hook(hook("tighten", LifecycleEffect::contribute(L::deny), nullptr, 0)));

  auto outcome = dispatch(registry, pre_execute());
  const auto& done = std::get<LifecycleCompleted>(outcome);
  EXPECT_EQ(done.level, L::require_approval);
  ASSERT_EQ(done.faults.size(), 2u);
  EXPECT_EQ(done.faults[0].code, "hook_authority_violation");
  EXPECT_EQ(done.faults[0].message, "hook is not allowed to perform Rewrite");
  EXPECT_EQ(done.faults[1].code, "authorization_would_loosen");
  EXPECT_EQ(done.faults[1].message, "authorization contribution must not loosen RequireApproval to Allow");
  ASSERT_EQ(done.contributions.size(), 1u);
  EXPECT_EQ(done.contributions[0], (LifecycleContribution{"tighten", L::deny}));
}

// A handler flagged as never suspending skips the timer race; order, faults,
// panics and contributions must come out exactly as for a raced one.
TEST(LifecycleDispatch, AtOnceHooksDispatchLikeRacedOnes) {
  const auto run = [](bool at_once) {
    LifecycleHookRegistry registry;
    std::vector<std::string> trace;
    std::vector<LifecycleHookRegistration> hooks;
    hooks.push_back(hook("first", LifecycleEffect::observe(), &trace, 5));
    hooks.push_back(hook("no-rewrite", LifecycleEffect::rewrite(L::deny), &trace, 3));
    hooks.back().authority = {true, false, true};
    hooks.push_back(hook("boom", LifecycleEffect::observe(), &trace, 2));
    hooks.back().handler = [&trace](const LifecycleRequest&, L) -> boost::asio::awaitable<LifecycleEffect> {
      trace.push_back("boom");
      throw std::runtime_error("bad");
      co_return LifecycleEffect::observe();
    };
    hooks.push_back(hook("tighten", LifecycleEffect::contribute(L::deny), &trace, 1));
    for (auto& h : hooks) {
      h.completes_at_once = at_once;
      EXPECT_TRUE(registry.register_hook(std::move(h)));
    }
    auto outcome = dispatch(registry, pre_execute());
    return std::pair{std::get<LifecycleCompleted>(outcome), trace};
  };
  const auto [raced, raced_trace] = run(false);
  const auto [at_once, at_once_trace] = run(true);
  EXPECT_EQ(at_once_trace, (std::vector<std::string>{"first", "no-rewrite", "boom", "tighten"}));
  EXPECT_EQ(at_once_trace, raced_trace);
  ASSERT_EQ(at_once.faults.size(), 2u);
  EXPECT_EQ(at_once.faults[0].code, "hook_authority_violation");
  EXPECT_EQ(at_once.faults[1].code, "hook_panicked");
  EXPECT_EQ(at_once.faults, raced.faults);
  EXPECT_EQ(at_once.contributions, raced.contributions);
  EXPECT_EQ(at_once.level, raced.level);
}

TEST(LifecycleDispatch, RejectEndsTheChain) {
  LifecycleHookRegistry registry;
  std::vector<std::string> trace;
  ASSERT_TRUE(registry.register_hook(hook("gate", LifecycleEffect::reject("no"), &trace, 1)));
  ASSERT_TRUE(registry.register_hook(hook("later", LifecycleEffect::observe(), &trace)));
  auto outcome = dispatch(registry, pre_execute());
  const auto& rejected = std::get<LifecycleRejected>(outcome);
  EXPECT_EQ(rejected.hook_id, "gate");
  EXPECT_EQ(rejected.reason, "no");
  EXPECT_EQ(trace, (std::vector<std::string>{"gate"}));
}

LifecycleHookRegistration slow_hook(std::string id, bool fail_closed) {
  LifecycleHookRegistration r;
  r.hook_id = std::move(id);
  r.point = LifecycleHookPoint::tool_pre_execute;
  r.priority = 1;
  r.budget = 20ms;
  r.fail_closed = fail_closed;
  r.handler = [](const LifecycleRequest&, L) -> boost::asio::awaitable<LifecycleEffect> {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(boost::asio::use_awaitable);
    co_return LifecycleEffect::observe();
  };
  return r;
}

TEST(LifecycleDispatch, SlowHookTimesOutAndTheChainGoesOn) {
  LifecycleHookRegistry registry;
  std::vector<std::string> trace;
  ASSERT_TRUE(registry.register_hook(slow_hook("slow", false)));
  ASSERT_TRUE(registry.register_hook(hook("next", LifecycleEffect::observe(), &trace)));
  auto outcome = dispatch(registry, pre_execute());
  const auto& done = std::get<LifecycleCompleted>(outcome);
  ASSERT_EQ(done.faults.size(), 1u);
  EXPECT_EQ(done.faults[0].code, "hook_timeout");
  EXPECT_EQ(done.faults[0].message, "hook exceeded its 20ms budget");
  EXPECT_EQ(trace, (std::vector<std::string>{"next"}));
}

TEST(LifecycleDispatch, FailClosedFaultFailsTheDispatch) {
  LifecycleHookRegistry registry;
  std::vector<std::string> trace;
  ASSERT_TRUE(registry.register_hook(slow_hook("slow", true)));
  ASSERT_TRUE(registry.register_hook(hook("next", LifecycleEffect::observe(), &trace)));
  auto outcome = dispatch(registry, pre_execute());
  EXPECT_EQ(std::get<LifecycleFailed>(outcome).fault.code, "hook_timeout");
  EXPECT_TRUE(trace.empty());
}

TEST(LifecycleDispatch, PanicIsAFault) {
  LifecycleHookRegistry registry;
  LifecycleHookRegistration r = hook("boom", LifecycleEffect::observe(), nullptr);
  r.handler = [](const LifecycleRequest&, L) -> boost::asio::awaitable<LifecycleEffect> {
    throw std::runtime_error("bad");
    co_return LifecycleEffect::observe();
  };
  ASSERT_TRUE(registry.register_hook(std::move(r)));
  auto outcome = dispatch(registry, pre_execute());
  const auto& done = std::get<LifecycleCompleted>(outcome);
  ASSERT_EQ(done.faults.size(), 1u);
  EXPECT_EQ(done.faults[0].code, "hook_panicked");
  EXPECT_EQ(done.faults[0].message, "lifecycle hook future panicked");
  EXPECT_TRUE(done.faults[0].panicked);
}

TEST(LifecycleDispatch, CancellingBetweenHooksStopsTheSecond) {
  LifecycleHookRegistry registry;
  util::CancellationToken cancel;
  std::vector<std::string> trace;
  LifecycleHookRegistration first = hook("first", LifecycleEffect::observe(), nullptr, 1);
  first.handler = [cancel, &trace](const LifecycleRequest&, L) -> boost::asio::awaitable<LifecycleEffect> {
    trace.push_back("first");
    cancel.cancel();
    co_return LifecycleEffect::observe();
  };
  ASSERT_TRUE(registry.register_hook(std::move(first)));
  ASSERT_TRUE(registry.register_hook(hook("second", LifecycleEffect::observe(), &trace)));
  auto outcome = dispatch(registry, pre_execute(), cancel);
  EXPECT_TRUE(std::holds_alternative<LifecycleCancelled>(outcome));
  EXPECT_EQ(trace, (std::vector<std::string>{"first"}));
}

TEST(LifecycleBudgetText, FormatsLikeADuration) {
  EXPECT_EQ(format_hook_budget(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(format_hook_budget(std::chrono::seconds(2)), "2s");
  EXPECT_EQ(format_hook_budget(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(format_hook_budget(std::chrono::microseconds(40)), "40µs");
}

}  // namespace lifecycle_hooks_test
}  // namespace hadrel::agent_runtime
