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

// One model of a provider's model list.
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
  std::uint64_t context_window = 0;
  std::uint64_t max_tokens = 0;
  ModelCost cost;
  bool reasoning = false;
  std::optional<bool> free;
  bool operator==(const ModelListEntry&) const = default;
};

// The record as the model settings write it; absent members and an all-zero cost left out.
nlohmann::json model_list_entry_to_json(const ModelListEntry& entry);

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

}  // namespace hadrel::product_shell::velmora
