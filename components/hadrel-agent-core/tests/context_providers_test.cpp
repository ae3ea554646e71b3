#include <hadrel_agent_core/context/context_providers.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "context_provider_fakes.hpp"

namespace hadrel::agent_core {
namespace context_providers_test {

using namespace std::chrono_literals;
using namespace context_provider_fakes;

boost::asio::awaitable<Facts> throws(CollectionContext) {
  throw std::runtime_error("boom");
  co_return Facts{};
}

std::shared_ptr<const ContextProvider> scripted(ProviderDescriptor d, ScriptedProvider::Script script) {
  return std::make_shared<ScriptedProvider>(std::move(d), std::move(script));
}

std::shared_ptr<const ContextProvider> fixed(ProviderDescriptor d, std::vector<ContextFact> facts) {
  return scripted(std::move(d), [facts](CollectionContext) -> boost::asio::awaitable<Facts> { co_return facts; });
}

std::shared_ptr<const ContextProvider> static_text(ProviderDescriptor d, std::string key, std::string text) {
  return std::make_shared<StaticContextProvider>(std::move(d),
      std::vector<std::pair<std::string, std::optional<std::string>>>{{std::move(key), std::move(text)}});
}

std::expected<std::shared_ptr<const ContextCollection>, std::string> collect(ContextRegistry& registry) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, registry.collect(CollectionContext{}), boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(ProviderDescriptor, DescribeChecksEachRuleInOrder) {
  const auto t = TrustClass::host_context;
  const auto req = ProviderRole::Required;
  const auto closed = FailurePolicy::FailClosed;
  struct Case {
    std::string id;
    std::string version;
    std::uint64_t bytes;
    ProviderRole role;
    FailurePolicy policy;
    TrustClass trust;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "1", 1, req, closed, t, "invalid context provider ``: provider id must not be empty"},
      {" a", "1", 1, req, closed, t, "invalid context provider ` a`: provider id must not contain surrounding whitespace"},
      {"a\x01", "1", 1, req, closed, t, "invalid context provider `a\x01`: provider id must not contain control characters"},
      {"Run.x", "1", 1, req, closed, t,
       "invalid context provider `Run.x`: id must use lowercase letters, digits, '.', '-', '_' or '/'"},
      {"a", " 1", 1, req, closed, t, "invalid context provider `a`: version must be non-empty, trimmed and control-free"},
      {"a", "1\xc2\x85", 1, req, closed, t,
       "invalid context provider `a`: version must be non-empty, trimmed and control-free"},
      {"a", "1", 0, req, closed, t, "invalid context provider `a`: budget must be non-zero"},
      {"a", "1", 1, ProviderRole::Optional, closed, t,
       "context provider `a` role Optional requires FailOpen, got FailClosed"},
      {"a", "1", 1, req, FailurePolicy::FailOpen, t, "context provider `a` role Required requires FailClosed, got FailOpen"},
      {"a", "1", 1, ProviderRole::Security, closed, TrustClass::host_context,
       "invalid context provider `a`: security providers must be sealed-system or trusted-product"},
  };
  for (const Case& c : cases) {
    auto d = describe_provider(c.id, c.version, 0, c.trust, c.role, c.policy, c.bytes);
    ASSERT_FALSE(d) << c.error;
    EXPECT_EQ(d.error(), c.error);
  }
  auto ok = describe_provider("run.security", "1", 0, TrustClass::sealed_system, ProviderRole::Security, closed, 16);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->timeout, 5000ms);

  ProviderDescriptor zero = descriptor("a", 0);
  zero.timeout = 0ms;
  EXPECT_EQ(descriptor_error_text(zero), "invalid context provider `a`: timeout must be non-zero");
}

TEST(ContextRegistry, RefusesDuplicatesInvalidDescriptorsAndLateRegistration) {
  ContextRegistry registry;
  EXPECT_TRUE(registry.register_provider(static_text(descriptor("a", 0), "k", "v")));
  EXPECT_EQ(registry.register_provider(static_text(descriptor("a", 1), "k", "v")).error(),
            "duplicate context provider `a`");
  EXPECT_EQ(registry.register_provider(static_text(descriptor("B", 1), "k", "v")).error(),
            "invalid context provider `B`: id must use lowercase letters, digits, '.', '-', '_' or '/'");
  ASSERT_TRUE(collect(registry));
  EXPECT_EQ(registry.register_provider(static_text(descriptor("c", 2), "k", "v")).error(),
            "context provider registry is frozen");
}

TEST(ContextRegistry, CollectsInOrderThenIdWithSortedFactsAndCompactViews) {
  ContextRegistry registry;
  ASSERT_TRUE(registry.register_provider(static_text(descriptor("z", 1), "k", "z")));
  ASSERT_TRUE(registry.register_provider(static_text(descriptor("b", 1), "k", "b")));
  ASSERT_TRUE(registry.register_provider(fixed(descriptor("a", 0),
      {context_fact("work-dir", "/w"), ContextFact{"deleted", FactState::deleted, nullptr}, context_fact("absent", {})})));
  auto result = collect(registry);
  ASSERT_TRUE(result) << result.error();
  const ContextCollection& c = **result;
  ASSERT_EQ(c.providers.size(), 3u);
  EXPECT_EQ(c.providers[0].id, "a");
  EXPECT_EQ(c.providers[1].id, "b");
  EXPECT_EQ(c.providers[2].id, "z");
  EXPECT_EQ(c.providers[0].model_view->dump(),
            R"({"facts":[{"key":"absent","value":{"state":"absent"}},{"key":"deleted","value":{"state":"deleted"}},)"
            R"({"key":"work-dir","value":{"state":"known","value":"/w"}}],"provider":"a","trust":"host_context","version":"1"})");
  EXPECT_EQ(c.providers[1].model_view->dump(),
            R"({"facts":[{"key":"k","value":{"state":"known","value":"b"}}],"provider":"b","trust":"host_context","version":"1"})");
  EXPECT_TRUE(c.failures.empty());

  // A second collection returns the first result.
  auto again = collect(registry);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), result->get());
}

TEST(ContextRegistry, FailOpenProvidersFailWithoutEndingTheCollection) {
  ContextRegistry registry;
  auto optional = [](std::string id, std::int32_t order, std::uint64_t bytes = 1 << 20,
                     std::chrono::milliseconds timeout = 5000ms) {
    return descriptor(std::move(id), order, ProviderRole::Optional, bytes, timeout);
  };
  ASSERT_TRUE(registry.register_provider(scripted(optional("slow", 0, 1 << 20, 1ms), never_finishes)));
  ASSERT_TRUE(registry.register_provider(scripted(optional("panics", 1), throws)));
  ASSERT_TRUE(registry.register_provider(scripted(optional("errs", 2), [](CollectionContext) -> boost::asio::awaitable<Facts> {
    co_return std::unexpected(ProviderError{"session_memory_runtime_unavailable"});
  })));
  ASSERT_TRUE(registry.register_provider(fixed(optional("badkey", 3), {context_fact("Bad", "x")})));
  ASSERT_TRUE(registry.register_provider(fixed(optional("dupkey", 4), {context_fact("k", "x"), context_fact("k", "y")})));
  ASSERT_TRUE(registry.register_provider(static_text(optional("big", 5, 40), "k", std::string(100, 'x'))));
  ASSERT_TRUE(registry.register_provider(static_text(optional("fine", 6), "k", "v")));

  auto result = collect(registry);
  ASSERT_TRUE(result) << result.error();
  const ContextCollection& c = **result;
  ASSERT_EQ(c.providers.size(), 1u);
  EXPECT_EQ(c.providers[0].id, "fine");
  std::vector<std::pair<std::string, std::string>> failures;
  for (const ProviderFailure& f : c.failures) failures.emplace_back(f.provider_id, f.kind.debug_text());
  const std::string big_view_bytes = std::to_string(
      provider_model_view("big", "1", TrustClass::host_context,
                          std::vector<ContextFact>{context_fact("k", std::string(100, 'x'))}).dump().size());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"slow", "Timeout"},
      {"panics", "Panic"},
      {"errs", R"(ProviderError { code: "session_memory_runtime_unavailable" })"},
      {"badkey", R"(InvalidFacts { reason: "invalid fact key" })"},
      {"dupkey", R"(InvalidFacts { reason: "duplicate fact key" })"},
      {"big", "BudgetExceeded { max_bytes: 40, actual_bytes: " + big_view_bytes + " }"},
  };
  EXPECT_EQ(failures, expected);
}

TEST(ContextRegistry, FailClosedFailureEndsTheCollection) {
  {
    ContextRegistry registry;
    ASSERT_TRUE(registry.register_provider(static_text(descriptor("run.environment", 1, ProviderRole::Required, 10),
                                                       "work-dir", "/a/long/work/dir")));
    auto result = collect(registry);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("context provider `run.environment` failed: BudgetExceeded { max_bytes: 10,", 0), 0u)
        << result.error();
  }
  {
    ContextRegistry registry;
    ASSERT_TRUE(registry.register_provider(
        scripted(descriptor("slow", 0, ProviderRole::Required, 1 << 20, 1ms), never_finishes)));
    auto result = collect(registry);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "context provider `slow` failed: Timeout");
  }
}

TEST(ContextRegistry, ProvidersRunConcurrently) {
  // The first provider waits for the second: collected one at a time it would time out.
  auto gate = std::make_shared<bool>(false);
  ContextRegistry registry;
  ASSERT_TRUE(registry.register_provider(scripted(descriptor("first", 0), [gate](CollectionContext) -> boost::asio::awaitable<Facts> {
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    while (!*gate) {
      tick.expires_after(0ms);
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    co_return std::vector<ContextFact>{context_fact("k", "first")};
  })));
  ASSERT_TRUE(registry.register_provider(scripted(descriptor("second", 1), [gate](CollectionContext) -> boost::asio::awaitable<Facts> {
    *gate = true;
    co_return std::vector<ContextFact>{};
  })));
  auto result = collect(registry);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)->providers.size(), 2u);
}

TEST(ContextRegistry, ConcurrentCollectionsShareTheFirstResult) {
  ContextRegistry registry;
  auto runs = std::make_shared<int>(0);
  ASSERT_TRUE(registry.register_provider(scripted(descriptor("a", 0), [runs](CollectionContext) -> boost::asio::awaitable<Facts> {
    ++*runs;
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor, 0ms);
    co_await tick.async_wait(boost::asio::use_awaitable);
    co_return std::vector<ContextFact>{};
  })));
  boost::asio::io_context io;
  auto first = boost::asio::co_spawn(io, registry.collect(CollectionContext{}), boost::asio::use_future);
  auto second = boost::asio::co_spawn(io, registry.collect(CollectionContext{}), boost::asio::use_future);
  io.run();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(*runs, 1);
}

// Facts handed over at once: used without collect(), a throw is the provider's
// panic, and a cancelled collection still ends as cancelled.
class AtHandProvider final : public ContextProvider {
 public:
  AtHandProvider(ProviderDescriptor d, bool throws) : d_(std::move(d)), throws_(throws) {}
  ProviderDescriptor descriptor() const override { return d_; }
  boost::asio::awaitable<Facts> collect(CollectionContext context) const override { return never_finishes(context); }
  std::optional<std::vector<ContextFact>> facts_at_hand() const override {
    if (throws_) throw std::runtime_error("boom");
    return std::vector<ContextFact>{context_fact("k", "at hand")};
  }

 private:
  ProviderDescriptor d_;
  bool throws_;
};

TEST(ContextRegistry, FactsAtHandSkipTheTaskButKeepItsOutcomes) {
  {
    ContextRegistry registry;
    ASSERT_TRUE(registry.register_provider(std::make_shared<AtHandProvider>(descriptor("ready", 0, ProviderRole::Required, 1 << 20, 1ms), false)));
    ASSERT_TRUE(registry.register_provider(std::make_shared<AtHandProvider>(
        descriptor("broken", 1, ProviderRole::Optional), true)));
    auto result = collect(registry);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ((*result)->providers.size(), 1u);
    EXPECT_EQ((*result)->providers[0].facts[0].value, "at hand");
    ASSERT_EQ((*result)->failures.size(), 1u);
    EXPECT_EQ((*result)->failures[0].provider_id, "broken");
    EXPECT_EQ((*result)->failures[0].kind.debug_text(), "Panic");
  }
  {
    ContextRegistry registry;
    ASSERT_TRUE(registry.register_provider(static_text(descriptor("static", 0), "k", "v")));
    util::CancellationToken cancel;
    cancel.cancel();
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, registry.collect(CollectionContext{cancel}), boost::asio::use_future);
    io.run();
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "context collection cancelled");
  }
}

// One static provider registered with one registry after another, as a run keeps
// it from request to request: each collection gives what a fresh provider gives.
TEST(ContextRegistry, StaticProviderCollectedAgainGivesWhatAFreshOneGives) {
  using Texts = StaticContextProvider::FactTexts;
  struct Case {
    const char* name;
    std::uint64_t budget;
    Texts facts;
  };
  const std::vector<Case> cases = {
      {"valid, sorted by key", 1 << 20, {{"z", "last"}, {"a", std::nullopt}, {"m", ""}}},
      {"no facts", 1 << 20, {}},
      {"invalid key", 1 << 20, {{"Bad", "x"}}},
      {"duplicate key", 1 << 20, {{"k", "x"}, {"k", "y"}}},
      {"over budget", 40, {{"k", std::string(100, 'x')}}},
  };
  const auto outcome = [](const std::shared_ptr<const ContextProvider>& provider) {
    ContextRegistry registry;
    EXPECT_TRUE(registry.register_provider(provider));
    auto result = collect(registry);
    EXPECT_TRUE(result);
    std::vector<std::string> seen;
    if (!result) return seen;
    for (const CollectedProvider& p : (*result)->providers) {
      seen.push_back(p.id + " " + p.model_view->dump());
      for (const ContextFact& fact : p.facts) seen.push_back(fact.key + "=" + fact.value.dump());
    }
    for (const ProviderFailure& f : (*result)->failures) seen.push_back(f.provider_id + " " + f.kind.debug_text());
    return seen;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderDescriptor d = descriptor("p", 0, ProviderRole::Optional, c.budget);
    const auto kept = std::make_shared<const StaticContextProvider>(d, c.facts);
    const auto first = outcome(kept);
    EXPECT_EQ(outcome(kept), first);
    EXPECT_EQ(outcome(std::make_shared<const StaticContextProvider>(d, c.facts)), first);
    EXPECT_FALSE(first.empty());
  }
}

// Collected facts checked through the memo give a fresh check's result at
// every step; the view is shared only for the same plain facts.
TEST(CheckedFactsMemo, TakesTheLastCheckOnlyForTheSameFactsAndDescriptor) {
  const ProviderDescriptor memory = descriptor("memory", 0, ProviderRole::Optional);
  ProviderDescriptor memory_slower = memory;
  memory_slower.timeout = 9s;
  const ProviderDescriptor other = descriptor("other", 1, ProviderRole::Optional);
  const ProviderDescriptor tight = descriptor("memory", 0, ProviderRole::Optional, 40);
  const ContextFact flag{"usable", FactState::known, true};
  struct Step {
    const char* change;
    ProviderDescriptor descriptor;
    std::vector<ContextFact> facts;
    bool shared;  // the view of this provider's step before
  };
  const std::vector<Step> steps = {
      {"first", memory, {context_fact("notes", "n"), flag}, false},
      {"same", memory, {context_fact("notes", "n"), flag}, true},
      {"another provider", other, {context_fact("notes", "n")}, false},
      {"first provider untouched", memory, {context_fact("notes", "n"), flag}, true},
      {"text", memory, {context_fact("notes", "m"), flag}, false},
      {"absent", memory, {context_fact("notes", {}), flag}, false},
      {"unknown", memory, {ContextFact{"notes", FactState::unknown, nullptr}, flag}, false},
      {"unknown again", memory, {ContextFact{"notes", FactState::unknown, nullptr}, flag}, true},
      {"flag off", memory, {ContextFact{"notes", FactState::unknown, nullptr}, {"usable", FactState::known, false}}, false},
      {"text for a flag", memory, {ContextFact{"notes", FactState::unknown, nullptr}, {"usable", FactState::known, "false"}},
       false},
      {"order", memory, {{"usable", FactState::known, "false"}, ContextFact{"notes", FactState::unknown, nullptr}}, false},
      {"number", memory, {ContextFact{"count", FactState::known, 1}}, false},
      {"same number", memory, {ContextFact{"count", FactState::known, 1}}, false},
      {"equal float", memory, {ContextFact{"count", FactState::known, 1.0}}, false},
      {"time-out", memory_slower, {ContextFact{"count", FactState::known, 1.0}}, false},
      {"over budget", tight, {context_fact("notes", std::string(100, 'x'))}, false},
      {"over budget again", tight, {context_fact("notes", std::string(100, 'x'))}, false},
      {"invalid key", memory, {context_fact("Notes", "n")}, false},
  };
  CheckedFactsMemo memo;
  std::map<std::string, std::shared_ptr<const nlohmann::json>> last_view;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    const CheckedFacts kept = memo.check(step.descriptor, step.facts);
    const CheckedFacts fresh = check_provider_facts(step.descriptor, step.facts);
    EXPECT_EQ(kept.facts, fresh.facts);
    EXPECT_EQ(kept.failure, fresh.failure);
    ASSERT_EQ(kept.model_view != nullptr, fresh.model_view != nullptr);
    if (fresh.model_view) EXPECT_EQ(kept.model_view->dump(), fresh.model_view->dump());
    if (kept.model_view) EXPECT_EQ(kept.model_view == last_view[step.descriptor.id], step.shared);
    last_view[step.descriptor.id] = kept.model_view;
  }
}

TEST(ContextFacts, OptionalPromptFactReadsTextsAndRejectsOtherValues) {
  std::vector<CollectedProvider> providers(2);
  providers[0].id = "step.world";
  providers[0].facts = {context_fact("goal", "g"), context_fact("todos", {}), ContextFact{"tasks", FactState::known, 3}};
  providers[1].id = "session.memory";
  EXPECT_EQ(optional_prompt_fact(providers, "step.world", "goal").value(), std::optional<std::string>("g"));
  EXPECT_EQ(optional_prompt_fact(providers, "step.world", "todos").value(), std::nullopt);
  EXPECT_EQ(optional_prompt_fact(providers, "step.world", "tasks").error(), "optional_prompt_fact_invalid");
  EXPECT_EQ(optional_prompt_fact(providers, "step.world", "workspace").error(), "optional_prompt_fact_invalid");
  EXPECT_EQ(optional_prompt_fact(providers, "session.memory", "notes").value(), std::nullopt);
  EXPECT_EQ(optional_prompt_fact(providers, "host.scene", "facts").error(), "optional_prompt_fact_invalid");
}

}  // namespace context_providers_test
}  // namespace hadrel::agent_core
