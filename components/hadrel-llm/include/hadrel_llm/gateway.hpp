// The maker's own model gateway (Velmora): its built-in endpoints and the
// loopback override of end-to-end tests, recognition of its provider and of
// its official URL, the headers of gateway requests with the longer gateway
// time-outs, and the quota details of allowance refusals.
// Every function is safe for concurrent use; only the environment is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/llm_timeouts.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/provider.hpp>

namespace hadrel::llm {

inline constexpr std::string_view kVelmoraProviderId = "tolvane-velmora";
inline constexpr std::string_view kVelmoraProviderName = "Velmora";
// The header that carries the gateway key: a credential.
inline constexpr std::string_view kVelmoraKeyHeader = "x-bf-vk";
inline constexpr std::string_view kVelmoraBasePath = "/velmora/v1";
inline constexpr std::string_view kVelmoraClientGatewayPath = "/velmora/api/v2/tolvane/client/gateway/v1";

// Gateway defaults in place of the usual ones (stream idle, connect, request header).
inline constexpr LlmTimeouts kVelmoraTimeoutDefaults{330000, 30000, 330000};

// The built-in gateway base URL ("https://<gateway host>/velmora/v1").
std::string velmora_builtin_base_url();
// The built-in client gateway URL (base of the product's gateway provider in the international edition).
std::string velmora_client_gateway_url();
// The loopback override of HADREL_E2E_LLM_GATEWAY_BASE when accepted, else the built-in base;
// trailing "/" removed. Read at every call.
std::string velmora_effective_base_url();
// velmora_effective_base_url() followed by "/responses".
std::string gateway_responses_url();
// True only for https URLs on the built-in base's origin whose path is the base path plus "/responses".
bool is_official_gateway_url(std::string_view url);
// The base URL the product's own gateway provider is configured with in this edition.
std::string velmora_gateway_base_url();
// The id, trimmed, is "tolvane-velmora".
bool is_velmora_provider_id(std::string_view id);

// The product gateway provider of the international edition: exact id, no preset,
// Responses, base URL (trimmed, trailing "/" removed) equal to the client gateway URL.
bool is_product_gateway_provider(const Provider& provider);

// The "X-T-Language" value: the trimmed hint when not blank, else the system
// language reduced to its short code; "en" when none is known.
std::string client_language_code(const std::optional<std::string>& hint);
// The "X-T-Version" value.
std::string client_version_text();

// The four gateway headers, in order: x-bf-vk, Idempotency-Key, X-T-Language, X-T-Version.
// The first call installs the gateway time-out hook for the rest of the process.
HeaderList velmora_gateway_headers(std::string_view key, std::string_view idempotency_key,
                                   const std::optional<std::string>& language_hint);

// The gateway time-out hook: the gateway defaults for the gateway provider outside
// the international edition, none otherwise.
std::optional<LlmTimeouts> velmora_timeout_defaults(const Provider& provider);
// The same rule for an explicit edition.
std::optional<LlmTimeouts> velmora_timeout_defaults_in_edition(const Provider& provider, bool intl_edition);

// One blocked quota window.
struct OfficialVelmoraQuotaWindow {
  std::string quota;
  std::string window;
  std::optional<std::string> resets_at;
  std::optional<bool> request_exceeds_limit;
  bool operator==(const OfficialVelmoraQuotaWindow&) const = default;
};

// The gateway's quota report.
struct OfficialVelmoraQuotaDetails {
  std::optional<std::string> resets_at;
  std::vector<OfficialVelmoraQuotaWindow> blocked_windows;
  bool operator==(const OfficialVelmoraQuotaDetails&) const = default;
};

// Strict reading: a wrong type or a missing required field gives none; unknown keys are ignored.
std::optional<OfficialVelmoraQuotaDetails> read_velmora_quota_details(const nlohmann::json& value);

// The quota block of an allowance refusal of the gateway.
struct GatewayQuotaBlock {
  std::string provider_id;
  std::string code;
  std::optional<OfficialVelmoraQuotaDetails> quota;
  std::optional<std::uint16_t> http_status;
  std::uint8_t version = 1;
  bool operator==(const GatewayQuotaBlock&) const = default;
};

// The block of a refusal with `code`: quota details read from details."tolvaneQuota"
// (never for "INSUFFICIENT_TOKENS"), unreadable details dropped.
GatewayQuotaBlock make_gateway_quota_block(std::string code, const nlohmann::json& details,
                                           std::optional<std::uint16_t> http_status);

// The stored/shown form: "version", "providerId", "code", "httpStatus", "quota"; absent members left out.
nlohmann::json gateway_quota_block_to_json(const GatewayQuotaBlock& block);

}  // namespace hadrel::llm
