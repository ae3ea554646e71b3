#include <hadrel_agent_core/policy/side_call_headers.hpp>

#include <hadrel_agent_core/model/model_client.hpp>
#include <hadrel_llm/gateway.hpp>
#include <hadrel_types/provider_presets.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace side_call_headers_detail {

// The signature of the AI-content service, or why it cannot be made.
std::expected<llm::HeaderList, std::string> signing_headers(const ModelSelection& selection,
                                                            const SideCallContext& context) {
  if (!is_brantle_selection(selection)) return llm::HeaderList{};
  if (!context.content_service_signer) {
    return std::unexpected(std::string("request signing of the AI-content service is not available in this build"));
  }
  return context.content_service_signer(selection);
}

}  // namespace side_call_headers_detail

void add_velmora_gateway_headers(llm::HeaderList& headers, const llm::Provider& provider,
                                 const std::optional<std::string>& client_language) {
  if (!llm::is_gateway_provider(provider) || util::is_blank(provider.api_key)) return;
  for (auto& header : llm::velmora_gateway_headers(provider.api_key, util::generate_nanoid(21), client_language)) {
    headers.push_back(std::move(header));
  }
}

boost::asio::awaitable<SideCallHeaders> prepare_side_call_headers(const ModelSelection& selection,
                                                                  const SideCallContext& context) {
  const llm::Provider& provider = selection.provider;
  if (provider.api_key == types::kSubscriptionOauthKey && provider.preset_id) {
    co_return std::unexpected(classified_call_error(401, "SUBSCRIPTION_PROVIDERS_DISABLED"));
  }
  auto headers = side_call_headers_detail::signing_headers(selection, context);
  if (!headers) {
    llm::LlmCallError error;
    error.kind = std::string(kNotAvailableInBuildKind);
    error.message = headers.error();
    error.detail = "NOT_AVAILABLE_IN_BUILD";
    co_return std::unexpected(std::move(error));
  }
  add_velmora_gateway_headers(*headers, provider, context.client_language);
  co_return std::move(*headers);
}

llm::HeaderList prepare_side_call_headers_sync(const ModelSelection& selection, const SideCallContext& context) {
  auto signed_headers = side_call_headers_detail::signing_headers(selection, context);
  llm::HeaderList headers = signed_headers ? std::move(*signed_headers) : llm::HeaderList{};
  add_velmora_gateway_headers(headers, selection.provider, context.client_language);
  return headers;
}

}  // namespace hadrel::agent_core
