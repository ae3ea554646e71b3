// The model picker: the gateway's models (or, without them, the profile-based
// entries), the automatic entry and the default selection; and the enrichment
// of catalogue entries from the model profiles. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_device/model_profiles.hpp>
#include <hadrel_product_shell/velmora/model_list.hpp>

namespace hadrel::product_shell::velmora {

inline constexpr std::string_view kAutoProviderId = "__auto__";

// The profile view of a catalogue entry.
device::CatalogueModel catalogue_model_of(const ModelCatalogEntry& entry);
std::vector<device::CatalogueModel> catalogue_models_of(const std::vector<ModelCatalogEntry>& entries);

// Entries a profile knows get its tier as group when they have none, its
// description when they have none, and its reasoning and image traits.
void enrich_from_model_profiles(std::vector<ModelCatalogEntry>& entries, const device::ModelProfiles& profiles);

// "zh", "en", "ja", "ko" or "es" from a language tag; "zh" when unknown or absent.
std::string normalize_picker_language(const std::optional<std::string>& language);

struct AutoEntry {
  std::string kind = "auto";
  std::string id = std::string(kAutoProviderId);
  std::string provider_id = std::string(kAutoProviderId);
  std::string provider_name;
  std::string name;
  std::string name_key = "model_picker_auto";
  std::string description;
  std::string description_key = "model_picker_auto_desc";
  std::string auto_default;
  std::string icon;
  ModelSelection selection;
};

struct ModelPicker {
  ModelSelection default_selection;
  AutoEntry auto_entry;
  std::vector<ModelCatalogEntry> models;
};

ModelPicker assemble_model_picker(const device::ModelProfiles& profiles, std::string_view language,
                                  const std::vector<ModelCatalogEntry>& gateway_models);

// {defaultSelection, auto, models} in that order, or the writer's display text.
std::expected<nlohmann::ordered_json, std::string> model_picker_to_json(const ModelPicker& picker);

}  // namespace hadrel::product_shell::velmora
