// The extra request headers of a run's model calls: the request signature of
// the maker's AI-content service and the headers of the product's own model
// gateway. The asynchronous form refuses providers signed in through a
// subscription login; its synchronous twin makes no such check. Safe for
// concurrent use.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <hadrel_agent_core/model/model_selection.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/upstream_error.hpp>

namespace hadrel::agent_core {

// What the header preparation needs of the run.
struct SideCallContext {
  std::optional<std::string> client_language;  // source of the gateway's language header
  // The request signer of the AI-content service; absent: signing is not available in this build.
  std::function<std::expected<llm::HeaderList, std::string>(const ModelSelection&)> content_service_signer;
};

using SideCallHeaders = std::expected<llm::HeaderList, llm::LlmCallError>;

// Signing headers (AI-content service only), then gateway headers (gateway
// provider with a key only). Fails with the classification of status 401 and
// "SUBSCRIPTION_PROVIDERS_DISABLED" for a subscription-login provider with a
// preset, and with kind "not_available_in_build" when the AI-content service
// needs a signature that this build cannot make.
boost::asio::awaitable<SideCallHeaders> prepare_side_call_headers(const ModelSelection& selection,
                                                                  const SideCallContext& context);

// The same headers without the subscription check; a signature that cannot
// be made is left out.
llm::HeaderList prepare_side_call_headers_sync(const ModelSelection& selection, const SideCallContext& context);

// Appends "x-bf-vk", "Idempotency-Key" (21 random URL-safe characters),
// "X-T-Language" and "X-T-Version" for the product's gateway provider with a
// non-blank key; nothing for other providers.
void add_velmora_gateway_headers(llm::HeaderList& headers, const llm::Provider& provider,
                                 const std::optional<std::string>& client_language);

inline constexpr std::string_view kNotAvailableInBuildKind = "not_available_in_build";

}  // namespace hadrel::agent_core
