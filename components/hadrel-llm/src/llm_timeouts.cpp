#include <hadrel_llm/llm_timeouts.hpp>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>

#include <hadrel_util/text.hpp>

namespace hadrel::llm {

namespace llm_timeouts_detail {

thread_local std::optional<CallTimeLimit> t_call_time_limit;

// The set-once hook: written once, then read without locking.
std::atomic<const TimeoutDefaultsHook*> g_timeout_hook{nullptr};

std::optional<std::uint64_t> parse_ms(std::string_view text) {
  return util::parse_plus_decimal_u64(text);
}

}  // namespace llm_timeouts_detail

std::uint64_t env_ms_in_range(const char* name, std::uint64_t default_value, std::uint64_t maximum) {
  const char* raw = std::getenv(name);
  if (!raw || !util::is_valid_utf8(raw)) return default_value;
  auto parsed = llm_timeouts_detail::parse_ms(util::trim_unicode(raw));
  if (!parsed || *parsed < 1 || *parsed > maximum) return default_value;
  return *parsed;
}

LlmTimeouts llm_timeouts_from_env(const LlmTimeouts& defaults) {
  LlmTimeouts out;
  out.stream_idle_ms = env_ms_in_range(kStreamIdleEnv, defaults.stream_idle_ms, 1800000);
  out.connect_timeout_ms = env_ms_in_range(kConnectTimeoutEnv, defaults.connect_timeout_ms, 600000);
  out.request_header_timeout_ms = env_ms_in_range(kRequestHeaderTimeoutEnv, defaults.request_header_timeout_ms, 7200000);
  return out;
}

std::uint64_t stream_max_ms_from_env() { return env_ms_in_range(kStreamMaxEnv, 1800000, 7200000); }

bool set_timeout_defaults_hook(TimeoutDefaultsHook hook) {
  // Leaked on purpose: readers on any thread may hold it for the process's life.
  auto* fresh = new TimeoutDefaultsHook(std::move(hook));
  const TimeoutDefaultsHook* expected = nullptr;
  if (llm_timeouts_detail::g_timeout_hook.compare_exchange_strong(expected, fresh)) return true;
  delete fresh;
  return false;
}

LlmTimeouts llm_timeouts_for_provider(const Provider& provider) {
  LlmTimeouts defaults;
  if (const auto* hook = llm_timeouts_detail::g_timeout_hook.load(); hook && *hook) {
    if (auto replaced = (*hook)(provider)) defaults = *replaced;
  }
  LlmTimeouts out = llm_timeouts_from_env(defaults);
  if (auto limit = current_call_time_limit()) {
    const std::uint64_t ms = limit->millis();
    out.stream_idle_ms = std::min(out.stream_idle_ms, ms);
    out.request_header_timeout_ms = std::min(out.request_header_timeout_ms, out.stream_idle_ms);
  }
  return out;
}

std::optional<CallTimeLimit> current_call_time_limit() noexcept { return llm_timeouts_detail::t_call_time_limit; }

CallTimeLimitScope::CallTimeLimitScope(std::optional<CallTimeLimit> limit) noexcept
    : previous_(llm_timeouts_detail::t_call_time_limit) {
  llm_timeouts_detail::t_call_time_limit = limit;
}

CallTimeLimitScope::~CallTimeLimitScope() { llm_timeouts_detail::t_call_time_limit = previous_; }

}  // namespace hadrel::llm
