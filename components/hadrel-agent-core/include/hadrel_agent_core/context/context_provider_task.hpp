// How one context assembly runs its providers: their collection order, the
// task body that runs one provider under its deadline and the run's
// cancellation, and the check that names an expected slot left unfilled.
// Plain functions; the task body runs on the caller's executor.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_agent_core/context/context_providers.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::agent_core {

// A copy of the handles, stable-sorted by order value, ties by id byte-wise
// (a prefix before the longer id); the source keeps its order.
std::vector<std::shared_ptr<const ContextProvider>> order_context_providers(
    std::span<const std::shared_ptr<const ContextProvider>> providers);

struct ProviderRunOutcome {
  enum class Kind : std::uint8_t { contribution, failure, timeout, cancelled };
  Kind kind = Kind::timeout;
  std::vector<ContextFact> facts;     // contribution only
  ProviderFailureKind failure;        // failure only: ProviderError or Panic
};

// Runs the provider's collect racing the run's cancellation and a deadline of
// now plus `deadline` (one past the clock's range means never). Cancellation
// is checked first on every wake-up, so a provider finishing as the run is
// cancelled still ends cancelled.
boost::asio::awaitable<ProviderRunOutcome> run_context_provider(std::shared_ptr<const ContextProvider> provider,
                                                                CollectionContext context,
                                                                std::chrono::milliseconds deadline,
                                                                util::CancellationToken cancel);

// The slot name when the provider or its slot is missing from the collection,
// or the slot holds the unknown state; none when it is filled.
std::optional<std::string> missing_context_slot(const ContextCollection& collection, std::string_view provider_id,
                                                std::string_view slot);

}  // namespace hadrel::agent_core
