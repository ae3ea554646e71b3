// The two things a model call reads from or writes into the provider extras
// (the free-form JSON passed to the provider beside the standard fields):
// the reasoning-effort rewrite after a model switch, and the output-token
// limit. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hadrel::app::agent_run {

// A copy of the extras (an empty object unless they are one) without
// "thinking", "enable_thinking" and "enableThinking", with "reasoning" set to
// {"effort": "medium"} when thinking is on and {"effort": "none"} when off.
nlohmann::json set_reasoning_effort(const std::optional<nlohmann::json>& extras, bool thinking);

// "max_tokens", or "maxTokens" only when that key is absent; a limit only
// when the value is a non-negative integer.
std::optional<std::uint64_t> output_token_limit(const std::optional<nlohmann::json>& extras);

// Sets `max_output_tokens` of an object target to the extras' limit, if any.
void copy_max_output_tokens(nlohmann::ordered_json& target, std::optional<nlohmann::json> extras);

// The run's thinking switch and its per-model exceptions.
struct ThinkingSwitch {
  bool run_thinking = false;
  std::map<std::string, bool, std::less<>> per_model;  // model id -> thinking
};

// The model id trimmed, looked up exactly, then ignoring ASCII case; a blank
// id or one without an entry takes the run's switch.
bool thinking_enabled_for_model(const ThinkingSwitch& thinking, std::string_view model_id);

}  // namespace hadrel::app::agent_run
