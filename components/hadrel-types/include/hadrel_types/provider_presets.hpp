// Built-in catalogue of LLM provider presets, API styles, subscription tests and canonical
// provider ids. The catalogue is parsed once per process; all functions are thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace hadrel::types {

// The wire protocol used with a provider.
enum class ApiStyle { auto_, responses, chat, anthropic };

// An error of the JSON reader for presets and API styles.
struct PresetJsonError {
  std::string message;
};

// The written form of an API style ("auto", "responses", "chat", "anthropic").
std::string_view api_style_text(ApiStyle style) noexcept;

// Exact reading; also accepts "chat_completions", "completions" (chat) and "messages" (anthropic).
std::expected<ApiStyle, PresetJsonError> parse_api_style(std::string_view text);

// One suggested model of a preset.
struct PresetModel {
  std::string id;
  std::string name;
};

// One catalogue entry.
struct ProviderPreset {
  std::string id;
  std::string name;
  std::string base_url;
  std::vector<PresetModel> models;
  std::vector<ApiStyle> api_styles;
  std::optional<std::string> responses_base_url;
  std::optional<std::string> anthropic_base_url;
  std::optional<std::string> docs_url;
  std::optional<std::string> icon_data_url;
  std::optional<std::string> auth_kind;
  std::vector<std::string> login_methods;
  bool is_subscription = false;
  std::optional<std::string> risk_note;
  std::string catalog_group;
};

// JSON form of a preset, members in declaration order.
nlohmann::ordered_json provider_preset_to_json(const ProviderPreset& preset);

// Reads one preset; unknown keys are ignored, repeated keys were refused by the text parser.
std::expected<ProviderPreset, PresetJsonError> provider_preset_from_json(const nlohmann::json& value);

// Parses a catalogue text (a JSON array of presets), fills icons and empty groups.
std::expected<std::vector<ProviderPreset>, PresetJsonError> parse_provider_catalog(std::string_view text);

// A copy of the built-in catalogue, in catalogue order.
std::vector<ProviderPreset> provider_presets();

// The preset whose id equals `id` byte for byte, or none.
std::optional<ProviderPreset> find_provider_preset(std::string_view id);

// The presets the settings command lists: no subscription presets, only the "domestic" group.
std::vector<ProviderPreset> list_domestic_provider_presets();

// Trimmed id with "grok" -> "xai", "openrouter-oauth" -> "openrouter", "anthropic-api" -> "anthropic".
std::string canonical_provider_id(std::string_view id);

// True when the trimmed id is one of the subscription provider ids (case-sensitive).
bool is_subscription_provider_id(std::string_view id);

// Key text that marks a provider signing in through a subscription login.
inline constexpr std::string_view kSubscriptionOauthKey = "__SUBSCRIPTION_OAUTH__";

// Whether a configured provider uses a subscription login, from its API key and preset id.
bool is_subscription_oauth_key(std::string_view api_key, const std::optional<std::string>& preset_id);

}  // namespace hadrel::types
