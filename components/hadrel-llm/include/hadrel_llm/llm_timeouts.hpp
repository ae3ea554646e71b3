// Time-outs of a model call: defaults, environment overrides, the gateway hook
// and the per-call time limit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <hadrel_llm/llm_types.hpp>

namespace hadrel::llm {

inline constexpr const char* kStreamIdleEnv = "HADREL_LLM_STREAM_IDLE_MS";
inline constexpr const char* kConnectTimeoutEnv = "HADREL_LLM_CONNECT_TIMEOUT_MS";
inline constexpr const char* kRequestHeaderTimeoutEnv = "HADREL_LLM_REQUEST_HEADER_TIMEOUT_MS";
inline constexpr const char* kStreamMaxEnv = "HADREL_LLM_STREAM_MAX_MS";

struct LlmTimeouts {
  std::uint64_t stream_idle_ms = 90000;
  std::uint64_t connect_timeout_ms = 30000;
  std::uint64_t request_header_timeout_ms = 30000;
  bool operator==(const LlmTimeouts&) const = default;
};

// Trimmed unsigned decimal ("+" allowed) within 1..maximum, else the default.
std::uint64_t env_ms_in_range(const char* name, std::uint64_t default_value, std::uint64_t maximum);

// The three time-outs over `defaults`, each overridable from its variable.
LlmTimeouts llm_timeouts_from_env(const LlmTimeouts& defaults);

// HADREL_LLM_STREAM_MAX_MS within 1..7200000, default 1800000.
std::uint64_t stream_max_ms_from_env();

// Defaults, the hook's answer, the environment, then the call time limit.
LlmTimeouts llm_timeouts_for_provider(const Provider& provider);

// Process-wide set-once hook giving other defaults for some providers.
using TimeoutDefaultsHook = std::function<std::optional<LlmTimeouts>(const Provider&)>;
// Fills the hook; false when it was filled already (the first value stays).
bool set_timeout_defaults_hook(TimeoutDefaultsHook hook);

// The call time limit of the current call on this thread, or none.
std::optional<CallTimeLimit> current_call_time_limit() noexcept;

// Installs a call time limit for the calling thread for its lifetime (nests).
class CallTimeLimitScope {
 public:
  explicit CallTimeLimitScope(std::optional<CallTimeLimit> limit) noexcept;
  ~CallTimeLimitScope();
  CallTimeLimitScope(const CallTimeLimitScope&) = delete;
  CallTimeLimitScope& operator=(const CallTimeLimitScope&) = delete;

 private:
  std::optional<CallTimeLimit> previous_;
};

}  // namespace hadrel::llm
