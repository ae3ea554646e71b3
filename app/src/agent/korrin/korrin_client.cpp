#include <hadrel_lib/agent/korrin/korrin_client.hpp>

#include <hadrel_lib/agent/setup/korrin_setup.hpp>
#include <hadrel_lib/host/host_capability_flags.hpp>
#include <hadrel_llm/gateway.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_korrin {
namespace korrin_client_detail {

std::optional<std::string> set_value(const std::optional<std::string>& value) {
  if (!value || util::is_blank(*value)) return std::nullopt;
  return std::string(util::trim_unicode(*value));
}

std::string without_trailing(std::string text, char c) {
  while (!text.empty() && text.back() == c) text.pop_back();
  return text;
}

}  // namespace korrin_client_detail

using namespace korrin_client_detail;

KorrinClientEnvironment KorrinClientEnvironment::read() {
  return KorrinClientEnvironment{util::env_var("HADREL_KORRIN_BASE_URL"), util::env_var("HADREL_KORRIN_API_KEY"),
                                 util::env_var("HADREL_KORRIN_MODEL"), util::env_var("HADREL_KORRIN_ENABLED")};
}

KorrinClientConfig resolve_korrin_client_config(const types::KorrinSettings& settings,
                                                const KorrinClientEnvironment& env) {
  KorrinClientConfig out;
  out.endpoint = set_value(env.base_url).value_or(std::string(util::trim_unicode(settings.base_url)));
  if (auto key = set_value(env.api_key)) {
    out.api_key = std::move(key);
  } else if (!util::is_blank(settings.api_key)) {
    out.api_key = std::string(util::trim_unicode(settings.api_key));
  }
  out.model = set_value(env.model).value_or(util::is_blank(settings.model) ? std::string(types::kDefaultKorrinModel)
                                                                           : std::string(util::trim_unicode(settings.model)));
  out.enabled = env.enabled ? agent_setup::korrin_on_word(*env.enabled) : settings.enabled;
  auto endpoint = korrin_url_parts(out.endpoint);
  auto gateway = korrin_url_parts(llm::velmora_builtin_base_url());
  out.gateway_origin = endpoint && gateway && endpoint->scheme == gateway->scheme && endpoint->host == gateway->host &&
                       endpoint->port == gateway->port;
  return out;
}

std::expected<std::shared_ptr<KorrinHostTransport>, KorrinError> korrin_host_transport(
    const KorrinClientConfig& effective, const types::KorrinSettings& settings, const HostCapabilityFlags& host,
    std::shared_ptr<KorrinHostTransport> channel) {
  auto used = korrin_url_parts(effective.endpoint);
  auto configured = korrin_url_parts(settings.base_url);
  if (!used || !configured) return std::unexpected(korrin_transport_unavailable());
  if (without_trailing(used->host, '.') != configured->host) return std::unexpected(korrin_transport_unavailable());
  if (used->scheme != configured->scheme || used->port != configured->port) {
    return std::unexpected(korrin_transport_unavailable());
  }
  if (without_trailing(used->path, '/') != without_trailing(configured->path, '/')) {
    return std::unexpected(korrin_transport_unavailable());
  }
  if (used->has_user || used->has_password || used->has_query || used->has_fragment) {
    return std::unexpected(korrin_transport_unavailable());
  }
  // The capability flag is only ever kept for the desktop host kind.
  if (!host.korrin || !channel) return std::unexpected(korrin_transport_unavailable());
  return channel;
}

std::optional<KorrinTransport> pick_korrin_transport(std::uint8_t mode, std::shared_ptr<KorrinHttp> direct,
                                                     std::shared_ptr<KorrinHostTransport> host) {
  if (mode == 0) return KorrinTransport{std::move(direct), nullptr};
  if (mode == 1 && host) return KorrinTransport{nullptr, std::move(host)};
  return std::nullopt;
}

std::shared_ptr<const KorrinClient> build_korrin_client(const KorrinClientConfig& config,
                                                        std::optional<KorrinTransport> transport) {
  auto client = std::make_shared<KorrinClient>();
  client->model = config.model;
  client->api_key = config.api_key;
  client->base_url = config.endpoint;
  client->gateway_origin = config.gateway_origin;
  if (transport) {
    client->http = transport->http;
    client->host = transport->host;
    // Over the host channel the decision model's default model is asked for.
    if (client->host) client->model = std::string(types::kDefaultKorrinModel);
  }
  return client;
}

}  // namespace hadrel::app::agent_korrin
