// Context providers for the tests of the registry and of the provider task:
// one whose collect is a scripted coroutine, and one that never finishes.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hadrel_agent_core/context/context_providers.hpp>

namespace hadrel::agent_core::context_provider_fakes {

using Facts = std::expected<std::vector<ContextFact>, ProviderError>;

inline ProviderDescriptor descriptor(std::string id, std::int32_t order, ProviderRole role = ProviderRole::Required,
                                     std::uint64_t max_bytes = 1 << 20,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const FailurePolicy policy = role == ProviderRole::Optional ? FailurePolicy::FailOpen : FailurePolicy::FailClosed;
  return ProviderDescriptor{std::move(id), "1", timeout, max_bytes, order, policy, role, TrustClass::host_context};
}

class ScriptedProvider final : public ContextProvider {
 public:
  using Script = std::function<boost::asio::awaitable<Facts>(CollectionContext)>;
  ScriptedProvider(ProviderDescriptor d, Script script) : d_(std::move(d)), script_(std::move(script)) {}
  ProviderDescriptor descriptor() const override { return d_; }
  boost::asio::awaitable<Facts> collect(CollectionContext context) const override { return script_(context); }

 private:
  ProviderDescriptor d_;
  Script script_;
};

inline boost::asio::awaitable<Facts> never_finishes(CollectionContext) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return Facts{};
}

}  // namespace hadrel::agent_core::context_provider_fakes
