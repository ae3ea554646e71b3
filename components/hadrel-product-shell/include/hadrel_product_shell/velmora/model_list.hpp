// The model list the maker's gateway offers this client: fetched with the
// user's gateway key, filtered to chat models that speak Responses, priced,
// and cached for ten minutes per key (one process-wide slot).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::product_shell::velmora {

struct ModelCost {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
  bool operator==(const ModelCost&) const = default;
};

// One model of any model list the settings commands answer (a provider's
// catalogue, a resolved hand-entered list, the gateway's chat models, the picker).
struct ModelListEntry {
  std::optional<double> model_coefficient;
  std::optional<double> token_rate_input;
  std::optional<double> token_rate_output;
  std::optional<double> token_rate_cache;
  std::string id;
  std::string name;
  std::string provider_id;
  std::string provider_name;
  std::string description;
  std::optional<std::string> kind;
  std::optional<std::string> vendor;
  std::optional<std::string> group;
  std::vector<std::string> capabilities;
  std::string icon;
  std::vector<std::string> input_modalities;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_tokens;
  ModelCost cost;
  bool reasoning = false;
  std::optional<bool> free;
  bool operator==(const ModelListEntry&) const = default;
};

using ModelCatalogEntry = ModelListEntry;

// The entry object, keys in record order: `kind`, `vendor`, `group`, `free`,
// `modelCoefficient` and the token rates only when present, `cost` only when a
// price is not 0, `contextWindow` and `maxTokens` null when unknown.
nlohmann::ordered_json model_entry_to_json(const ModelCatalogEntry& entry);
// The entries in list order, or the writer's display text.
std::expected<nlohmann::ordered_json, std::string> model_entries_to_json(const std::vector<ModelCatalogEntry>& entries);

// A model selection: `providerId` then `modelId`.
struct ModelSelection {
  std::string provider_id;
  std::string model_id;
  bool operator==(const ModelSelection&) const = default;
};
nlohmann::ordered_json model_selection_to_json(const ModelSelection& selection);

// Completes each entry's classification fields and its "image" modality; order and length kept.
void normalize_model_list(std::vector<ModelListEntry>& entries);

// The models of a gateway list body (filters, pricing, classification), or the error text.
std::expected<std::vector<ModelListEntry>, std::string> parse_velmora_models(const nlohmann::json& body);

// "<base>/models?include=velmora&interface_type=RESPONSES" for a gateway base URL.
std::string velmora_models_url(std::string_view base_url);

// The gateway's model list for a key: the cached copy while fresh, else one GET
// bounded by a 20-second total time-out. Blocks the calling thread (run it on
// the blocking pool). Errors are display texts; nothing is cached on failure.
std::expected<std::vector<ModelListEntry>, std::string> fetch_velmora_models(
    std::string_view key, const util::CancellationToken& cancel = util::CancellationToken());

// A copy of the cached list when it was stored for this key at most 599 whole seconds ago.
std::optional<std::vector<ModelListEntry>> velmora_model_cache_get(std::string_view key);

// The model ids of the cached list, whatever key filled it, in its order; empty when nothing is cached.
std::vector<std::string> cached_velmora_model_ids();

}  // namespace hadrel::product_shell::velmora
