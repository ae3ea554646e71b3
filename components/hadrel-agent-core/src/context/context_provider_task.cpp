#include <hadrel_agent_core/context/context_provider_task.hpp>

#include <algorithm>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <hadrel_util/cancel_race.hpp>

namespace hadrel::agent_core {
namespace context_provider_task_detail {

using Collected = std::expected<std::vector<ContextFact>, ProviderError>;

// An exception out of a provider is its panic; only the task's own abort passes through.
boost::asio::awaitable<Collected> collect_guarded(std::shared_ptr<const ContextProvider> provider,
                                                  CollectionContext context, bool& panicked) {
  try {
    // Named: g++ 12 may destroy temporaries of a co_await operand twice.
    auto collecting = provider->collect(std::move(context));
    co_return co_await std::move(collecting);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    panicked = true;
  } catch (...) {
    panicked = true;
  }
  co_return std::unexpected(ProviderError{});
}

// Now plus the duration, or none when that lies past the clock's range.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::milliseconds duration) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (duration.count() <= 0) return now;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (duration >= room) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(duration);
}

ProviderRunOutcome outcome_of(Collected result, bool panicked) {
  ProviderRunOutcome outcome;
  if (panicked) {
    outcome.kind = ProviderRunOutcome::Kind::failure;
    outcome.failure = ProviderFailureKind{ProviderFailureKind::Kind::Panic, {}, 0, 0};
  } else if (!result) {
    outcome.kind = ProviderRunOutcome::Kind::failure;
    outcome.failure = ProviderFailureKind{ProviderFailureKind::Kind::ProviderError, std::move(result.error().code), 0, 0};
  } else {
    outcome.kind = ProviderRunOutcome::Kind::contribution;
    outcome.facts = std::move(*result);
  }
  return outcome;
}

}  // namespace context_provider_task_detail

std::vector<std::shared_ptr<const ContextProvider>> order_context_providers(
    std::span<const std::shared_ptr<const ContextProvider>> providers) {
  std::vector<std::pair<ProviderDescriptor, std::shared_ptr<const ContextProvider>>> keyed;
  keyed.reserve(providers.size());
  for (const auto& provider : providers) keyed.emplace_back(provider->descriptor(), provider);
  // std::string compares as unsigned bytes, a prefix first.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first.order != b.first.order) return a.first.order < b.first.order;
    return a.first.id < b.first.id;
  });
  std::vector<std::shared_ptr<const ContextProvider>> ordered;
  ordered.reserve(keyed.size());
  for (auto& [descriptor, provider] : keyed) ordered.push_back(std::move(provider));
  return ordered;
}

boost::asio::awaitable<ProviderRunOutcome> run_context_provider(std::shared_ptr<const ContextProvider> provider,
                                                                CollectionContext context,
                                                                std::chrono::milliseconds deadline,
                                                                util::CancellationToken cancel) {
  namespace d = context_provider_task_detail;
  using namespace boost::asio::experimental::awaitable_operators;
  ProviderRunOutcome cancelled_outcome;
  cancelled_outcome.kind = ProviderRunOutcome::Kind::cancelled;
  if (cancel.is_cancelled()) co_return cancelled_outcome;

  bool panicked = false;
  const std::optional<std::chrono::steady_clock::time_point> at = d::deadline_after(deadline);
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto work = d::collect_guarded(std::move(provider), std::move(context), panicked);
  if (!at) {
    auto race = util::race_cancellation(cancel, std::move(work));
    auto raced = co_await std::move(race);
    if (cancel.is_cancelled() || raced.index() == 0) co_return cancelled_outcome;
    co_return d::outcome_of(std::move(std::get<1>(raced)), panicked);
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *at);
  auto expired = timer.async_wait(boost::asio::use_awaitable);
  auto stopped_or_done = util::race_cancellation(cancel, std::move(work));
  auto race = std::move(stopped_or_done) || std::move(expired);
  auto raced = co_await std::move(race);
  if (cancel.is_cancelled() || raced.index() == 0) co_return cancelled_outcome;
  if (raced.index() == 2) {
    ProviderRunOutcome timed_out;
    timed_out.kind = ProviderRunOutcome::Kind::timeout;
    co_return timed_out;
  }
  co_return d::outcome_of(std::move(std::get<1>(raced)), panicked);
}

std::optional<std::string> missing_context_slot(const ContextCollection& collection, std::string_view provider_id,
                                                std::string_view slot) {
  const ContextFact* fact = lookup_context_fact(collection.providers, provider_id, slot);
  if (!fact || fact->state == FactState::unknown) return std::string(slot);
  return std::nullopt;
}

}  // namespace hadrel::agent_core
