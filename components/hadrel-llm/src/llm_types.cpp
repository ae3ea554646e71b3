#include <hadrel_llm/llm_types.hpp>

#include <limits>

namespace hadrel::llm {

std::uint64_t CallTimeLimit::millis() const noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t extra = nanos / 1'000'000u;
  if (seconds > (kMax - extra) / 1000u) return kMax;
  return seconds * 1000u + extra;
}

LlmMessage llm_message_new(std::string role, std::string content) {
  LlmMessage message;
  message.role = std::move(role);
  message.content = std::move(content);
  return message;
}

namespace {

std::optional<std::uint64_t> llm_types_unsigned_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> options_max_tokens(const nlohmann::json& options) {
  if (!options.is_object()) return std::nullopt;
  if (auto it = options.find("max_tokens"); it != options.end()) return llm_types_unsigned_number(*it);
  if (auto it = options.find("maxTokens"); it != options.end()) return llm_types_unsigned_number(*it);
  return std::nullopt;
}

std::optional<double> options_temperature(const nlohmann::json& options) {
  if (!options.is_object()) return std::nullopt;
  auto it = options.find("temperature");
  if (it == options.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<double> options_top_p(const nlohmann::json& options) {
  if (!options.is_object()) return std::nullopt;
  auto it = options.find("top_p");
  if (it == options.end()) it = options.find("topP");
  if (it == options.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace hadrel::llm
