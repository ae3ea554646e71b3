#include <hadrel_agent_core/context/context_provider_task.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "context_provider_fakes.hpp"

namespace hadrel::agent_core {
namespace context_provider_task_test {

using namespace std::chrono_literals;
using namespace context_provider_fakes;
using Kind = ProviderRunOutcome::Kind;

boost::asio::awaitable<Facts> facts_now(CollectionContext) {
  co_return std::vector<ContextFact>{context_fact("k", "v")};
}

constexpr auto hangs = never_finishes;

std::shared_ptr<const ContextProvider> provider(std::string id, std::int32_t order = 0,
                                                ScriptedProvider::Script script = facts_now) {
  return std::make_shared<ScriptedProvider>(descriptor(std::move(id), order), std::move(script));
}

ProviderRunOutcome run(std::shared_ptr<const ContextProvider> p, std::chrono::milliseconds deadline,
                       util::CancellationToken cancel = {}) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, run_context_provider(std::move(p), CollectionContext{cancel}, deadline, cancel),
                                    boost::asio::use_future);
  io.run();
  return done.get();
}

std::vector<std::string> ids_of(const std::vector<std::shared_ptr<const ContextProvider>>& providers) {
  std::vector<std::string> ids;
  for (const auto& p : providers) ids.push_back(p->descriptor().id);
  return ids;
}

TEST(ContextProviderOrder, SortsByOrderThenIdByteWiseAndLeavesTheSourceAlone) {
  const std::vector<std::shared_ptr<const ContextProvider>> source = {provider("b", 10), provider("x", -5),
                                                                      provider("a", 10)};
  EXPECT_EQ(ids_of(order_context_providers(source)), (std::vector<std::string>{"x", "a", "b"}));
  EXPECT_EQ(ids_of(source), (std::vector<std::string>{"b", "x", "a"}));

  // A prefix comes before the longer id; bytes compare unsigned.
  const std::vector<std::shared_ptr<const ContextProvider>> ties = {provider("ab", 1), provider("a\xc3\xa9", 1),
                                                                    provider("a", 1), provider("aB", 1)};
  EXPECT_EQ(ids_of(order_context_providers(ties)), (std::vector<std::string>{"a", "aB", "ab", "a\xc3\xa9"}));
  EXPECT_TRUE(order_context_providers({}).empty());
}

TEST(ContextProviderTask, EndsWithTheProvidersOwnOutcome) {
  ProviderRunOutcome ok = run(provider("p"), 5000ms);
  ASSERT_EQ(ok.kind, Kind::contribution);
  ASSERT_EQ(ok.facts.size(), 1U);
  EXPECT_EQ(ok.facts[0].key, "k");

  ProviderRunOutcome failed = run(provider("p", 0, [](CollectionContext) -> boost::asio::awaitable<Facts> {
                                    co_return std::unexpected(ProviderError{"no_store"});
                                  }),
                                  5000ms);
  ASSERT_EQ(failed.kind, Kind::failure);
  EXPECT_EQ(failed.failure.debug_text(), R"(ProviderError { code: "no_store" })");

  ProviderRunOutcome panicked = run(provider("p", 0, [](CollectionContext) -> boost::asio::awaitable<Facts> {
                                      throw std::runtime_error("boom");
                                      co_return Facts{};
                                    }),
                                    5000ms);
  ASSERT_EQ(panicked.kind, Kind::failure);
  EXPECT_EQ(panicked.failure.debug_text(), "Panic");
}

TEST(ContextProviderTask, AProviderPastItsDeadlineTimesOut) {
  EXPECT_EQ(run(provider("slow", 0, hangs), 1ms).kind, Kind::timeout);
}

TEST(ContextProviderTask, ADeadlinePastTheClocksRangeNeverFires) {
  // The provider finishes; a saturated deadline must not turn into an instant time-out.
  ProviderRunOutcome ok = run(provider("p"), std::chrono::milliseconds::max());
  EXPECT_EQ(ok.kind, Kind::contribution);
}

TEST(ContextProviderTask, CancellationWinsEvenWhenTheProviderFinishesWithIt) {
  util::CancellationToken cancel;
  // Cancels the run and returns its facts in the same step.
  ProviderRunOutcome same_time = run(provider("p", 0, [cancel](CollectionContext) -> boost::asio::awaitable<Facts> {
                                       cancel.cancel();
                                       co_return std::vector<ContextFact>{context_fact("k", "v")};
                                     }),
                                     5000ms, cancel);
  EXPECT_EQ(same_time.kind, Kind::cancelled);

  util::CancellationToken early;
  early.cancel();
  EXPECT_EQ(run(provider("p"), 5000ms, early).kind, Kind::cancelled);

  // A hanging provider ends at the run's cancellation, not at its deadline.
  util::CancellationToken later;
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io, run_context_provider(provider("slow", 0, hangs), CollectionContext{later}, 24h, later), boost::asio::use_future);
  boost::asio::post(io, [later] { later.cancel(); });
  io.run();
  EXPECT_EQ(done.get().kind, Kind::cancelled);
}

TEST(ContextSlotCheck, NamesMissingProvidersSlotsAndUnknownValues) {
  ContextCollection collection;
  CollectedProvider world;
  world.id = "step.world";
  world.facts = {context_fact("goal", "g"), ContextFact{"tasks", FactState::unknown, nullptr},
                 context_fact("todos", std::nullopt)};
  collection.providers.push_back(world);

  EXPECT_EQ(missing_context_slot(collection, "step.world", "goal"), std::nullopt);
  EXPECT_EQ(missing_context_slot(collection, "step.world", "tasks"), std::optional<std::string>("tasks"));
  // An absent value is a filled slot: the provider said there is none.
  EXPECT_EQ(missing_context_slot(collection, "step.world", "todos"), std::nullopt);
  EXPECT_EQ(missing_context_slot(collection, "step.world", "workspace"), std::optional<std::string>("workspace"));
  EXPECT_EQ(missing_context_slot(collection, "session.memory", "notes"), std::optional<std::string>("notes"));
  // Names compare exactly.
  EXPECT_EQ(missing_context_slot(collection, "Step.world", "goal"), std::optional<std::string>("goal"));

  ContextCollection empty;
  EXPECT_EQ(missing_context_slot(empty, "step.world", "todos"), std::optional<std::string>("todos"));
  EXPECT_EQ(missing_context_slot(empty, "step.world", "tasks"), std::optional<std::string>("tasks"));
}

}  // namespace context_provider_task_test
}  // namespace hadrel::agent_core
