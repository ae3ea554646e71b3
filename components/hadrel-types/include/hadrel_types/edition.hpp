// Edition switch, the maker's built-in service endpoints and their loopback test overrides.
// All functions are stateless and thread-safe; only the environment is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hadrel::types {

// Edition text fixed at build time; this build is the international edition.
inline constexpr std::string_view kEditionText = "intl";

// The maker's service root: one HTTPS origin, no path, default port.
inline constexpr std::string_view kServiceRoot = "https://api.tolvane.app";
inline constexpr std::string_view kObservabilityEndpoint = "https://api.tolvane.app/langfuse";
inline constexpr std::string_view kModelGatewayEndpoint = "https://api.tolvane.app/velmora/v1";

// Test overrides that may point a service at a server on the local machine.
inline constexpr const char* kZumiraBaseEnv = "HADREL_E2E_ZUMIRA_BASE";
inline constexpr const char* kLlmGatewayBaseEnv = "HADREL_E2E_LLM_GATEWAY_BASE";

// Which built-in endpoint a configured base URL is compared with.
enum class ServiceEndpointKind { root, observability, model_gateway };

// The built-in endpoint of a kind.
std::string_view builtin_service_endpoint(ServiceEndpointKind kind) noexcept;

// True in the international edition.
bool is_intl_edition() noexcept;

// Marketplace base URL when settings give none: the loopback override, else the service root.
std::string default_zumira_base_url();

// Normalised loopback-only override URL read from `var_name`, or none.
std::optional<std::string> loopback_env_override(const char* var_name);

// Same rules as `loopback_env_override`, applied to a value already read.
std::optional<std::string> normalize_loopback_override(std::string_view raw);

// Trimmed URL without trailing "/"; with `check` only when it is the built-in endpoint of `kind`.
std::optional<std::string> trim_service_base_url(bool check, std::string_view url, ServiceEndpointKind kind);

// True when the trimmed URL (trailing "/" removed) is exactly the built-in endpoint of `kind`.
bool is_builtin_service_url(std::string_view url, ServiceEndpointKind kind);

// The service root when `url` parses and its origin is the service root (no credentials), else none.
std::optional<std::string> builtin_service_root_of(std::string_view url);

// True for IM platform ids the channel code knows; pass `is_intl_edition()` as `intl`.
bool is_known_im_platform(std::string_view platform_id, bool intl);

}  // namespace hadrel::types
