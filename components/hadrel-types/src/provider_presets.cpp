#include "hadrel_types/provider_presets.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hadrel_types/provider_artwork.hpp"
#include "hadrel_util/text.hpp"

namespace hadrel::types {

namespace provider_presets_detail {

// The built-in catalogue, kept as text so that it reads exactly like what the shell receives.
constexpr std::string_view kCatalogText = R"json([
  {
    "id": "openai",
    "name": "OpenAI",
    "baseUrl": "https://api.openai.com/v1",
    "models": [
      {"id": "gpt-5.4", "name": "GPT-5.4"},
      {"id": "gpt-4.1", "name": "GPT-4.1"},
      {"id": "o3", "name": "o3"}
    ],
    "apiStyles": ["responses", "chat"],
    "docsUrl": "https://platform.openai.com/docs",
    "catalogGroup": "overseas"
  },
  {
    "id": "anthropic-api",
    "name": "Anthropic",
    "baseUrl": "https://api.anthropic.com",
    "models": [
      {"id": "claude-opus-4-6", "name": "Claude Opus 4.6"},
      {"id": "claude-sonnet-4-6", "name": "Claude Sonnet 4.6"},
      {"id": "claude-haiku-4-5", "name": "Claude Haiku 4.5"}
    ],
    "apiStyles": ["anthropic"],
    "anthropicBaseUrl": "https://api.anthropic.com",
    "docsUrl": "https://docs.anthropic.com",
    "catalogGroup": "overseas"
  },
  {
    "id": "gemini",
    "name": "Google Gemini",
    "baseUrl": "https://generativelanguage.googleapis.com/v1beta/openai",
    "models": [
      {"id": "gemini-3.8-flash", "name": "Gemini 3.8 Flash"},
      {"id": "gemini-2.5-pro", "name": "Gemini 2.5 Pro"}
    ],
    "apiStyles": ["chat"],
    "docsUrl": "https://ai.google.dev/gemini-api/docs",
    "catalogGroup": "overseas"
  },
  {
    "id": "grok",
    "name": "xAI Grok",
    "baseUrl": "https://api.x.ai/v1",
    "models": [
      {"id": "grok-4", "name": "Grok 4"},
      {"id": "grok-4-fast", "name": "Grok 4 Fast"},
      {"id": "grok-3", "name": "Grok 3"}
    ],
    "apiStyles": ["responses", "chat"],
    "docsUrl": "https://docs.x.ai",
    "catalogGroup": "overseas"
  },
  {
    "id": "openrouter",
    "name": "OpenRouter",
    "baseUrl": "https://openrouter.ai/api/v1",
    "models": [],
    "apiStyles": ["responses", "chat", "anthropic"],
    "docsUrl": "https://openrouter.ai/docs",
    "catalogGroup": "overseas"
  },
  {
    "id": "groq",
    "name": "Groq",
    "baseUrl": "https://api.groq.com/openai/v1",
    "models": [
      {"id": "llama-3.3-70b-versatile", "name": "Llama 3.3 70B"},
      {"id": "openai/gpt-oss-120b", "name": "GPT OSS 120B"}
    ],
    "apiStyles": ["chat"],
    "docsUrl": "https://console.groq.com/docs",
    "catalogGroup": "overseas"
  },
  {
    "id": "mistral",
    "name": "Mistral",
    "baseUrl": "https://api.mistral.ai/v1",
    "models": [
      {"id": "mistral-large-latest", "name": "Mistral Large"},
      {"id": "codestral-latest", "name": "Codestral"}
    ],
    "apiStyles": ["chat"],
    "docsUrl": "https://docs.mistral.ai",
    "catalogGroup": "overseas"
  },
  {
    "id": "ollama",
    "name": "Ollama",
    "baseUrl": "http://127.0.0.1:11434/v1",
    "models": [],
    "apiStyles": ["chat"],
    "docsUrl": "https://docs.ollama.com",
    "catalogGroup": "local"
  },
  {
    "id": "lmstudio",
    "name": "LM Studio",
    "baseUrl": "http://127.0.0.1:1234/v1",
    "models": [],
    "apiStyles": ["chat", "anthropic"],
    "docsUrl": "https://lmstudio.ai/docs",
    "catalogGroup": "local"
  },
  {
    "id": "custom",
    "name": "Custom",
    "baseUrl": "",
    "models": [],
    "apiStyles": ["responses", "chat", "anthropic"],
    "catalogGroup": "domestic"
  }
])json";

constexpr std::array<std::string_view, 10> kSubscriptionProviderIds = {
    "openai-codex", "codex", "vizazed", "anthropic", "claude",
    "xai", "github-copilot", "copilot", "openrouter-oauth", "radius"};

constexpr std::string_view kDomesticGroup = "domestic";

PresetJsonError missing(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }

PresetJsonError invalid_type(std::string_view key, std::string_view expected) {
  return {fmt::format("invalid type for field `{}`: expected {}", key, expected)};
}

std::expected<std::string, PresetJsonError> required_text(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(missing(key));
  if (!it->is_string()) return std::unexpected(invalid_type(key, "a string"));
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, PresetJsonError> optional_text(const nlohmann::json& obj,
                                                                        const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(invalid_type(key, "a string or null"));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<PresetModel, PresetJsonError> preset_model_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type("models", "an array of objects"));
  auto id = required_text(value, "id");
  if (!id) return std::unexpected(id.error());
  auto name = required_text(value, "name");
  if (!name) return std::unexpected(name.error());
  return PresetModel{std::move(*id), std::move(*name)};
}

// Rejects an object key given twice anywhere in the text (the JSON value keeps only the last).
struct DuplicateKeyGuard {
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;

  bool operator()(int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Ev = nlohmann::json::parse_event_t;
    if (event == Ev::object_start) {
      open_objects.emplace_back();
    } else if (event == Ev::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Ev::key && !open_objects.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!open_objects.back().insert(key).second && !duplicate) duplicate = key;
    }
    return true;
  }
};

const std::vector<ProviderPreset>& catalog() {
  static const std::vector<ProviderPreset> presets = [] {
    auto parsed = parse_provider_catalog(kCatalogText);
    if (!parsed) {
      // Only a broken build gets here: the text is part of the program.
      std::fputs("invalid embedded provider catalog\n", stderr);
      std::abort();
    }
    return std::move(*parsed);
  }();
  return presets;
}

}  // namespace provider_presets_detail

std::string_view api_style_text(ApiStyle style) noexcept {
  switch (style) {
    case ApiStyle::auto_: return "auto";
    case ApiStyle::responses: return "responses";
    case ApiStyle::chat: return "chat";
    case ApiStyle::anthropic: return "anthropic";
  }
  return "auto";
}

std::expected<ApiStyle, PresetJsonError> parse_api_style(std::string_view text) {
  if (text == "auto") return ApiStyle::auto_;
  if (text == "responses") return ApiStyle::responses;
  if (text == "chat" || text == "chat_completions" || text == "completions") return ApiStyle::chat;
  if (text == "anthropic" || text == "messages") return ApiStyle::anthropic;
  return std::unexpected(PresetJsonError{fmt::format(
      "unknown variant `{}`, expected one of `auto`, `responses`, `chat`, `chat_completions`, `completions`, "
      "`anthropic`, `messages`",
      text)});
}

nlohmann::ordered_json provider_preset_to_json(const ProviderPreset& preset) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = preset.id;
  out["name"] = preset.name;
  out["baseUrl"] = preset.base_url;
  auto models = nlohmann::ordered_json::array();
  for (const auto& m : preset.models) {
    nlohmann::ordered_json model = nlohmann::ordered_json::object();
    model["id"] = m.id;
    model["name"] = m.name;
    models.push_back(std::move(model));
  }
  out["models"] = std::move(models);
  auto styles = nlohmann::ordered_json::array();
  for (auto s : preset.api_styles) styles.push_back(std::string(api_style_text(s)));
  out["apiStyles"] = std::move(styles);
  auto nullable = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  out["responsesBaseUrl"] = nullable(preset.responses_base_url);
  out["anthropicBaseUrl"] = nullable(preset.anthropic_base_url);
  out["docsUrl"] = nullable(preset.docs_url);
  if (preset.icon_data_url) out["iconDataUrl"] = *preset.icon_data_url;
  if (preset.auth_kind) out["authKind"] = *preset.auth_kind;
  if (!preset.login_methods.empty()) out["loginMethods"] = preset.login_methods;
  if (preset.is_subscription) out["isSubscription"] = true;
  if (preset.risk_note) out["riskNote"] = *preset.risk_note;
  if (!preset.catalog_group.empty()) out["catalogGroup"] = preset.catalog_group;
  return out;
}

std::expected<ProviderPreset, PresetJsonError> provider_preset_from_json(const nlohmann::json& value) {
  namespace d = provider_presets_detail;
  if (!value.is_object()) return std::unexpected(PresetJsonError{"invalid type: expected a provider preset object"});
  ProviderPreset p;

  auto id = d::required_text(value, "id");
  if (!id) return std::unexpected(id.error());
  p.id = std::move(*id);
  auto name = d::required_text(value, "name");
  if (!name) return std::unexpected(name.error());
  p.name = std::move(*name);
  auto base = d::required_text(value, "baseUrl");
  if (!base) return std::unexpected(base.error());
  p.base_url = std::move(*base);

  const auto models = value.find("models");
  if (models == value.end()) return std::unexpected(d::missing("models"));
  if (!models->is_array()) return std::unexpected(d::invalid_type("models", "an array"));
  for (const auto& m : *models) {
    auto model = d::preset_model_from_json(m);
    if (!model) return std::unexpected(model.error());
    p.models.push_back(std::move(*model));
  }

  const auto styles = value.find("apiStyles");
  if (styles == value.end()) return std::unexpected(d::missing("apiStyles"));
  if (!styles->is_array()) return std::unexpected(d::invalid_type("apiStyles", "an array"));
  for (const auto& s : *styles) {
    if (!s.is_string()) return std::unexpected(d::invalid_type("apiStyles", "an array of strings"));
    auto style = parse_api_style(s.get_ref<const std::string&>());
    if (!style) return std::unexpected(style.error());
    p.api_styles.push_back(*style);
  }

  struct OptionalField {
    const char* key;
    std::optional<std::string> ProviderPreset::*field;
  };
  static constexpr std::array<OptionalField, 6> kOptional = {{
      {"responsesBaseUrl", &ProviderPreset::responses_base_url},
      {"anthropicBaseUrl", &ProviderPreset::anthropic_base_url},
      {"docsUrl", &ProviderPreset::docs_url},
      {"iconDataUrl", &ProviderPreset::icon_data_url},
      {"authKind", &ProviderPreset::auth_kind},
      {"riskNote", &ProviderPreset::risk_note},
  }};
  for (const auto& f : kOptional) {
    auto v = d::optional_text(value, f.key);
    if (!v) return std::unexpected(v.error());
    p.*(f.field) = std::move(*v);
  }

  if (const auto it = value.find("loginMethods"); it != value.end()) {
    if (!it->is_array()) return std::unexpected(d::invalid_type("loginMethods", "an array of strings"));
    for (const auto& m : *it) {
      if (!m.is_string()) return std::unexpected(d::invalid_type("loginMethods", "an array of strings"));
      p.login_methods.push_back(m.get<std::string>());
    }
  }
  if (const auto it = value.find("isSubscription"); it != value.end()) {
    if (!it->is_boolean()) return std::unexpected(d::invalid_type("isSubscription", "a boolean"));
    p.is_subscription = it->get<bool>();
  }
  if (const auto it = value.find("catalogGroup"); it != value.end()) {
    if (!it->is_string()) return std::unexpected(d::invalid_type("catalogGroup", "a string"));
    p.catalog_group = it->get<std::string>();
  }
  return p;
}

std::expected<std::vector<ProviderPreset>, PresetJsonError> parse_provider_catalog(std::string_view text) {
  provider_presets_detail::DuplicateKeyGuard guard;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text, std::ref(guard));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(PresetJsonError{e.what()});
  }
  if (guard.duplicate) {
    return std::unexpected(PresetJsonError{fmt::format("duplicate field `{}`", *guard.duplicate)});
  }
  if (!doc.is_array()) return std::unexpected(PresetJsonError{"invalid type: expected an array of provider presets"});

  std::vector<ProviderPreset> presets;
  presets.reserve(doc.size());
  for (const auto& entry : doc) {
    auto preset = provider_preset_from_json(entry);
    if (!preset) return std::unexpected(preset.error());
    preset->icon_data_url = provider_icon_data_url(preset->id);
    if (hadrel::util::is_blank(preset->catalog_group)) {
      preset->catalog_group = std::string(provider_presets_detail::kDomesticGroup);
    }
    presets.push_back(std::move(*preset));
  }
  return presets;
}

std::vector<ProviderPreset> provider_presets() { return provider_presets_detail::catalog(); }

std::optional<ProviderPreset> find_provider_preset(std::string_view id) {
  for (const auto& p : provider_presets_detail::catalog()) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

std::vector<ProviderPreset> list_domestic_provider_presets() {
  std::vector<ProviderPreset> out;
  for (const auto& p : provider_presets_detail::catalog()) {
    if (p.is_subscription || is_subscription_provider_id(p.id)) continue;
    const std::string_view group = hadrel::util::trim_unicode(p.catalog_group);
    if (!group.empty() && group != provider_presets_detail::kDomesticGroup) continue;
    ProviderPreset kept = p;
    if (group.empty()) kept.catalog_group = std::string(provider_presets_detail::kDomesticGroup);
    out.push_back(std::move(kept));
  }
  return out;
}

std::string canonical_provider_id(std::string_view id) {
  const std::string_view trimmed = hadrel::util::trim_unicode(id);
  if (trimmed == "grok") return "xai";
  if (trimmed == "openrouter-oauth") return "openrouter";
  if (trimmed == "anthropic-api") return "anthropic";
  return std::string(trimmed);
}

bool is_subscription_provider_id(std::string_view id) {
  const std::string_view trimmed = hadrel::util::trim_unicode(id);
  for (auto known : provider_presets_detail::kSubscriptionProviderIds) {
    if (trimmed == known) return true;
  }
  return false;
}

bool is_subscription_oauth_key(std::string_view api_key, const std::optional<std::string>& preset_id) {
  if (hadrel::util::trim_unicode(api_key) == kSubscriptionOauthKey) return true;
  if (preset_id) return is_subscription_provider_id(*preset_id);
  return false;
}

}  // namespace hadrel::types
