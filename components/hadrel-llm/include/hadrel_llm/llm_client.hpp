// The one road of a model call: protocol choice, fallback between protocols,
// the per-endpoint protocol memory, and the call's scopes (trace buffer, time
// limit, attempt collector).
//
// Calls are synchronous: `complete` blocks the calling thread until the
// answer is complete, failed or cancelled through the request's token. Run it
// on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/upstream_error.hpp>

namespace hadrel::llm {

// One wire-protocol call with everything it needs.
struct ProtocolCall {
  const HttpClientConfig& client;
  const Provider& provider;
  const std::vector<LlmMessage>& messages;
  const std::vector<LlmToolDef>& tools;
  const HeaderList& headers;
  const std::optional<nlohmann::json>& options;
  const util::CancellationToken& cancel;
  LlmEventSink& on_event;
  ChatWireMemo* wire_memo = nullptr;  // the run's kept Chat message texts, when it keeps them
};
using ProtocolRunner = std::function<UpstreamResult<LlmCompletion>(const ProtocolCall&)>;

// The three wire protocols. A runner left empty answers that its protocol is
// not available in this build.
struct ProtocolRunners {
  ProtocolRunner responses;
  ProtocolRunner chat;
  ProtocolRunner anthropic;
};

// The wire protocols built into this component.
ProtocolRunners default_protocol_runners();

// Safe for concurrent use.
class LlmClient {
 public:
  virtual ~LlmClient() = default;
  virtual std::optional<LlmCallError> check_cancelled(const LlmRequest& request) = 0;
  virtual std::expected<LlmCompletion, LlmCallError> complete(LlmRequest request, LlmEventSink& on_event) = 0;
};

// The HTTP client of every model call.
class LlmHttpClient final : public LlmClient {
 public:
  // Keeps its own URL facts unless the configuration brings a memo.
  explicit LlmHttpClient(HttpClientConfig config, ProtocolRunners runners = default_protocol_runners());
  std::optional<LlmCallError> check_cancelled(const LlmRequest& request) override;
  std::expected<LlmCompletion, LlmCallError> complete(LlmRequest request, LlmEventSink& on_event) override;
  const HttpClientConfig& config() const noexcept { return config_; }
  const ProtocolRunners& runners() const noexcept { return runners_; }

 private:
  HttpClientConfig config_;
  ProtocolRunners runners_;
};

std::shared_ptr<LlmHttpClient> build_llm_http_client(ProtocolRunners runners = default_protocol_runners());

// The attempt-collecting layer without the trace and classification layers;
// returns the raw error with "httpAttempts" in its details.
UpstreamResult<LlmCompletion> run_collected_call(const HttpClientConfig& client, const ProtocolRunners& runners,
                                                 const LlmRequest& request, LlmEventSink& on_event);

// Protocol selection and fallback for one call.
UpstreamResult<LlmCompletion> llm_send_request(const HttpClientConfig& client, const ProtocolRunners& runners,
                                               const Provider& provider, const std::vector<LlmMessage>& messages,
                                               const std::vector<LlmToolDef>& tools, const HeaderList& headers,
                                               const std::optional<nlohmann::json>& options,
                                               const util::CancellationToken& cancel, LlmEventSink& on_event,
                                               ChatWireMemo* wire_memo = nullptr);

// The Anthropic Messages route of one call.
UpstreamResult<LlmCompletion> send_anthropic_messages(const ProtocolCall& call);

// Concrete protocol codes (1 responses, 2 chat, 3 anthropic) to try, in order.
std::vector<std::uint8_t> candidate_protocols(const Provider& provider);
std::string provider_endpoint_key(const Provider& provider);
void remember_protocol(const Provider& provider, std::uint8_t code);
// Entries currently remembered (for diagnostics and tests).
std::size_t remembered_protocol_count();

// The host of Anthropic's public API.
inline constexpr std::string_view kAnthropicApiHost = "api.anthropic.com";

}  // namespace hadrel::llm
