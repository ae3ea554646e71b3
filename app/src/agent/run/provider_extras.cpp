#include <hadrel_lib/agent/run/provider_extras.hpp>

#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run {

nlohmann::json set_reasoning_effort(const std::optional<nlohmann::json>& extras, bool thinking) {
  nlohmann::json out = extras && extras->is_object() ? *extras : nlohmann::json::object();
  out.erase("thinking");
  out.erase("enable_thinking");
  out.erase("enableThinking");
  out["reasoning"] = nlohmann::json{{"effort", thinking ? "medium" : "none"}};
  return out;
}

std::optional<std::uint64_t> output_token_limit(const std::optional<nlohmann::json>& extras) {
  if (!extras || !extras->is_object()) return std::nullopt;
  auto it = extras->find("max_tokens");
  if (it == extras->end()) it = extras->find("maxTokens");
  if (it == extras->end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

void copy_max_output_tokens(nlohmann::ordered_json& target, std::optional<nlohmann::json> extras) {
  const auto limit = output_token_limit(extras);
  if (limit && target.is_object()) target["max_output_tokens"] = *limit;
}

bool thinking_enabled_for_model(const ThinkingSwitch& thinking, std::string_view model_id) {
  const std::string_view id = util::trim_unicode(model_id);
  if (id.empty()) return thinking.run_thinking;
  if (auto it = thinking.per_model.find(id); it != thinking.per_model.end()) return it->second;
  const std::string lowered = util::ascii_lower(id);
  for (const auto& [model, on] : thinking.per_model) {
    if (util::ascii_lower(model) == lowered) return on;
  }
  return thinking.run_thinking;
}

}  // namespace hadrel::app::agent_run
