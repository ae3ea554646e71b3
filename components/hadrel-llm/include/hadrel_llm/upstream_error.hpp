// The raw failure of a model call (UpstreamError), its classified forms
// (LlmError, LlmCallError) and the run error code of each kind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/gateway.hpp>  // GatewayQuotaBlock
#include <hadrel_llm/provider.hpp>

namespace hadrel::llm {

// Every failure inside the client travels as this value and is classified once.
struct UpstreamError {
  std::string message;                    // never empty
  std::optional<nlohmann::json> details;  // normally an object
  std::optional<std::uint16_t> status;

  static UpstreamError make(std::string message) { return UpstreamError{std::move(message), std::nullopt, std::nullopt}; }
  // The details as an object, created empty when absent (a non-object value is replaced).
  nlohmann::json& details_object();
  bool operator==(const UpstreamError&) const = default;
};

template <class T>
using UpstreamResult = std::expected<T, UpstreamError>;

// The kind words of a classified error.
namespace llm_error_kind {
inline constexpr std::string_view auth = "auth";
inline constexpr std::string_view provider_auth = "provider_auth";
inline constexpr std::string_view provider_key_missing = "provider_key_missing";
inline constexpr std::string_view network = "network";
inline constexpr std::string_view idle_timeout = "idle_timeout";
inline constexpr std::string_view aborted = "aborted";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view overload = "overload";
inline constexpr std::string_view rate_limit = "rate_limit";
inline constexpr std::string_view not_found = "not_found";
inline constexpr std::string_view invalid_input = "invalid_input";
inline constexpr std::string_view context_overflow = "context_overflow";
inline constexpr std::string_view request_incompatible = "request_incompatible";
inline constexpr std::string_view quota_exceeded = "quota_exceeded";
inline constexpr std::string_view resource_limit = "resource_limit";
inline constexpr std::string_view tool_arguments_incomplete = "tool_arguments_incomplete";
inline constexpr std::string_view model_unavailable = "model_unavailable";
inline constexpr std::string_view unknown = "unknown";
inline constexpr std::string_view loop_repeat = "loop_repeat";
inline constexpr std::string_view policy_changed = "policy_changed";
inline constexpr std::string_view knowledge_storage = "knowledge_storage";
}  // namespace llm_error_kind

enum class FailureScope : std::uint8_t { none, model, provider, account };

struct LlmError {
  std::string kind;
  std::string message;
  std::optional<std::string> detail;
  std::uint64_t retry_after_ms = 0;
  std::optional<GatewayQuotaBlock> quota_block;
  bool retryable = false;
  bool operator==(const LlmError&) const = default;
};

struct LlmCallError {
  std::string kind;
  std::string message;
  std::vector<nlohmann::json> http_attempts;
  std::optional<std::string> detail;
  std::uint64_t retry_after_ms = 0;
  std::optional<GatewayQuotaBlock> quota_block;
  bool retryable = false;
  bool thinking_rejected = false;
  FailureScope failure_scope = FailureScope::none;
  bool operator==(const LlmCallError&) const = default;
};

// Message-and-status classifier; pure, callable from any thread.
LlmError classify_llm_error(std::optional<std::uint16_t> status, std::string_view message);

// True at the first 4xx number named in the text that is neither 429 nor 408.
bool message_names_client_status(std::string_view message);

// The diagnostic detail of a source text next to the chosen user message:
// none when blank or equal; longer than 500 characters ends with "…".
std::optional<std::string> error_detail_text(std::string_view source, std::string_view user_message);

// Builds the raw error from a provider's error body (feeds the attempt diagnostics first).
UpstreamError parse_upstream_error_body(const nlohmann::json& body, std::optional<std::uint16_t> status,
                                        const std::optional<std::string>& header_request_id);

// Classifies a failed provider call, with the gateway and body-code rules.
LlmCallError classify_upstream_error(const UpstreamError& error, const Provider& provider);

// True when the failure shows that the endpoint does not speak the protocol tried.
bool is_request_incompatible(const UpstreamError& error);

// The HTTP status that goes with a gateway quota code, or none for other codes.
std::optional<std::uint16_t> is_gateway_quota_code(std::string_view code);

bool is_thinking_param_rejected(const UpstreamError& error);

// One-line diagnostic text: message, "; HTTP <status>", "; upstream=<details>".
std::string upstream_error_text(const UpstreamError& error);

// The missing-key error of a provider that needs a key and has none.
std::optional<LlmError> provider_key_missing_error(const Provider& provider);

// The run error code of a kind; exact comparison, "INTERNAL" for unknown words.
std::string_view llm_error_code_for_kind(std::string_view kind) noexcept;

// True when the provider is the maker's own gateway provider in this edition.
bool is_gateway_provider(const Provider& provider);

}  // namespace hadrel::llm
