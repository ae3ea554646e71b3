// The configured provider record that every model request carries, and the
// small tests on it that every wire protocol shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_types/provider_presets.hpp>
#include <hadrel_types/secret_placeholders.hpp>

namespace hadrel::llm {

// A provider as the settings store hands it over. Only id, name (diagnostics),
// base_url, api_key, model, preset_id and api_style are read by the client.
struct Provider {
  std::string id;
  std::string name;
  std::string base_url;
  std::string api_key;
  std::string model;
  std::vector<std::string> models;
  nlohmann::json model_caps;
  std::optional<std::string> preset_id;
  bool is_default = false;
  types::ApiStyle api_style = types::ApiStyle::auto_;
};

// Wire-protocol codes: 0 auto, 1 responses, 2 chat, 3 anthropic.
std::uint8_t api_style_code(types::ApiStyle style) noexcept;

// True when a stored secret field has no value of its own.
using types::is_secret_placeholder;

// True when the provider is the maker's own desktop-login provider ("brantle"
// as id or preset id), which is always routed through the gateway.
bool is_brantle_provider_id(const Provider& provider) noexcept;

}  // namespace hadrel::llm
