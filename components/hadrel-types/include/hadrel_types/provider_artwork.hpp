// Built-in provider and vendor icons handed out as SVG data URLs, and the decoration
// of provider-like JSON objects with them. Constant data and pure functions: thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace hadrel::types {

// Longest icon data URL kept as it is when decorating or classifying.
inline constexpr std::size_t kMaxIconDataUrlBytes = 262144;

// One entry of the artwork table: lower-case key and its SVG document.
struct ProviderArtwork {
  std::string_view key;
  std::string_view svg;
};

// The whole artwork table (eleven entries).
std::span<const ProviderArtwork> provider_artwork_table() noexcept;

// Artwork key of a provider, preset or vendor id (trimmed, ASCII lower-cased, aliases replaced).
std::string provider_artwork_key(std::string_view id);

// Icon data URL for an id, or none when the id has no artwork.
std::optional<std::string> provider_icon_data_url(std::string_view id);

// Standard-alphabet, padded Base64 of `bytes`.
std::string base64_encode(std::string_view bytes);

// Returns `value` with icons added to every provider-like object it holds:
// arrays element-wise, objects through their "providers", "presets" and "items" members.
nlohmann::json decorate_provider_icons(nlohmann::json value);

}  // namespace hadrel::types
