// Readers of model catalogue entries whatever key names their vendor uses
// (context window, input modalities, reasoning, description, numbers), and the
// model rules the gateway list applies (reserved ids, model families, image
// input). Pure functions: safe for concurrent use.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::product_shell::velmora {

// Over the catalogue sources (the entry, its "velmora", "additional_attributes" and
// "pricing" objects) and the keys in order: the first JSON number or numeric text.
std::optional<double> catalog_number(const nlohmann::json& entry, std::initializer_list<std::string_view> keys);
// The first non-blank "description", "desc" or "summary" text (trimmed) of the sources; "" when none.
std::string catalog_description(const nlohmann::json& entry);
// The entry's own "reasoning", "reasoningSupported" or "thinking_support" boolean; false when none.
bool catalog_supports_reasoning(const nlohmann::json& entry);
// The smallest usable context reading from the first source and key that has one on.
std::optional<std::uint64_t> catalog_context_window(const nlohmann::json& entry);
// Input modalities from the list keys, the architecture, or ["text"].
std::vector<std::string> catalog_input_modalities(const nlohmann::json& entry);
// The trimmed non-blank strings of the first key holding an array with at least one.
std::vector<std::string> string_list_field(const nlohmann::json& object, std::initializer_list<std::string_view> keys);
// The gateway's own context length; 131072 when absent, zero or unusable.
std::uint64_t gateway_context_length(const nlohmann::json& entry);

// True when the list holds "image", "vision", "audio" or "video" (ASCII case ignored).
bool has_media_modality(const std::vector<std::string>& modalities);
// The decision model's own id and the maker's internal executor models: never offered.
bool is_reserved_model_id(std::string_view id);
// Whether a model id (and its owner label) belongs to a model family the client offers.
bool is_supported_model_family(std::string_view id, const std::optional<std::string>& vendor, bool include_media);
// Whether a model reads images, from its modalities, description, name and id.
bool is_image_capable_model(std::string_view id, std::string_view display_name, std::string_view description,
                            const std::vector<std::string>& modalities);

}  // namespace hadrel::product_shell::velmora
