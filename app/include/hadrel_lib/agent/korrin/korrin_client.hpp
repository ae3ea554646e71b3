// The run's Korrin client: the effective configuration from the Korrin
// settings and the environment, the host transport through the desktop shell
// (only for the very endpoint the settings name, and only when the shell
// declared its Korrin channel), and the choice of one transport for the client.
// Pure apart from reading the environment; safe for concurrent use.
#pragma once

#include <hadrel_lib/agent/korrin/korrin_call.hpp>
#include <hadrel_types/settings_defaults.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace hadrel::app {
struct HostCapabilityFlags;
}

namespace hadrel::app::agent_korrin {

// The environment the client reads (none: unset).
struct KorrinClientEnvironment {
  std::optional<std::string> base_url;  // HADREL_KORRIN_BASE_URL
  std::optional<std::string> api_key;   // HADREL_KORRIN_API_KEY
  std::optional<std::string> model;     // HADREL_KORRIN_MODEL
  std::optional<std::string> enabled;   // HADREL_KORRIN_ENABLED
  static KorrinClientEnvironment read();
};

struct KorrinClientConfig {
  std::string endpoint;  // the base URL; empty: none configured
  std::optional<std::string> api_key;
  std::string model;
  bool enabled = false;
  bool gateway_origin = false;
};

// Non-blank environment values win over the settings.
KorrinClientConfig resolve_korrin_client_config(const types::KorrinSettings& settings,
                                                const KorrinClientEnvironment& env);

// Either route of a client.
struct KorrinTransport {
  std::shared_ptr<KorrinHttp> http;
  std::shared_ptr<KorrinHostTransport> host;
};

// The host channel as the client's transport, when the effective endpoint is
// the configured one (host without trailing dots, origin, path without
// trailing slashes; no credentials, query or fragment) and the shell declared
// its Korrin channel; else "Korrin host transport unavailable".
std::expected<std::shared_ptr<KorrinHostTransport>, KorrinError> korrin_host_transport(
    const KorrinClientConfig& effective, const types::KorrinSettings& settings, const HostCapabilityFlags& host,
    std::shared_ptr<KorrinHostTransport> channel);

// 0: the direct transport; 1: the host transport when there is one; anything else: none.
std::optional<KorrinTransport> pick_korrin_transport(std::uint8_t mode, std::shared_ptr<KorrinHttp> direct,
                                                     std::shared_ptr<KorrinHostTransport> host);

// The client over the chosen transport (none: a client that cannot call).
std::shared_ptr<const KorrinClient> build_korrin_client(const KorrinClientConfig& config,
                                                        std::optional<KorrinTransport> transport);

}  // namespace hadrel::app::agent_korrin
