// The gateway as a provider: the provider record built from the gateway's
// model list for one of its models, and the capability records of its models.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/provider.hpp>
#include <hadrel_product_shell/velmora/model_list.hpp>

namespace hadrel::product_shell::velmora {

// The capability records of catalogue entries, in the provider record's
// `modelCaps` form (id, name, kind, vendor, group, capabilities, multimodal,
// source, inputModalities, description, icon, reasoning; empty values left out).
nlohmann::json entries_to_model_caps(const std::vector<ModelCatalogEntry>& entries);

// The gateway provider for `key` (kept as given) and the chosen entry: id
// "tolvane-velmora", name "Velmora", the gateway chat base URL, every listed
// model, flagged default, protocol auto.
llm::Provider velmora_provider_record(std::string_view key, const std::vector<ModelCatalogEntry>& entries,
                                      const std::string& model);

// Picks the model from a fetched list: the trimmed preferred id exactly, or the
// first model without one. Never falls back to another model.
std::expected<std::string, std::string> choose_velmora_model(const std::vector<ModelCatalogEntry>& entries,
                                                             const std::optional<std::string>& preferred);

// The list (cache or one fetch), then the provider record for the chosen model.
// Blocks the calling thread.
std::expected<llm::Provider, std::string> resolve_velmora_provider(std::string_view key,
                                                                   const std::optional<std::string>& preferred);

}  // namespace hadrel::product_shell::velmora
