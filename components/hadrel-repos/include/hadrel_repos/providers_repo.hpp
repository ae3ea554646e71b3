// Configured LLM providers (table `providers`): the row decoder, listing,
// lookup by id, the default provider kept in step with the settings key
// "defaultProviderId", and the writes that keep keys out of the rows.
//
// Stateless functions over a caller-owned connection; every call blocks on the
// calling thread. Keys kept outside the row are resolved through the caller's
// key lookup and the secret store port (provider_secrets.hpp).
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>
#include <hadrel_repos/provider_secrets.hpp>
#include <hadrel_types/provider_presets.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::repos {

inline constexpr std::string_view kDefaultProviderIdKey = "defaultProviderId";
inline constexpr std::string_view kFallbackProviderIdsKey = "fallbackProviderIds";
// The built-in gateway provider: it may be the default without a row.
inline constexpr std::string_view kGatewayProviderId = "tolvane-velmora";

struct ProviderModelCap {
  std::string id{};
  std::string name{};
  std::string kind{};
  std::string vendor{};
  std::string group{};
  std::vector<std::string> capabilities{};
  bool multimodal = false;
  std::string source{};
  std::vector<std::string> input_modalities{};  // inputModalities
  std::string description{};
  std::string icon{};
  bool reasoning = false;
  bool operator==(const ProviderModelCap&) const = default;
};

// One row of `providers`. `api_key` holds the resolved key after a read: the
// caller must never log, store or show it as it is (see mask_api_key).
struct Provider {
  std::string id{};
  std::string name{};
  std::string base_url{};  // baseUrl
  std::string api_key{};   // apiKey
  std::string model{};
  bool is_default = false;               // isDefault
  std::optional<std::string> preset_id{};  // presetId
  std::vector<std::string> models{};
  types::ApiStyle api_style = types::ApiStyle::auto_;  // apiStyle
  std::vector<ProviderModelCap> model_caps{};            // modelCaps
  bool operator==(const Provider&) const = default;
};

// A provider id to the key kept for it outside the row; an error fails the row.
using ProviderKeyLookup = std::function<db::DbResult<std::optional<std::string>>(std::string_view provider_id)>;

// The usual lookup: the local credential of the provider id; never an error.
ProviderKeyLookup local_provider_key_lookup(ProviderSecretStore& secrets);

// Reads a JSON array of ProviderModelCap (object or array form each).
std::expected<std::vector<ProviderModelCap>, std::string> parse_provider_model_caps(std::string_view text);

db::DbResult<Provider> decode_provider_row(const db::DbRow& row, const ProviderKeyLookup& lookup);

// Reads below resolve keys: a marker goes through `lookup`, and a provider
// still without a key takes the vault entry of its id (a vault failure keeps
// the key as decoded). "__SUBSCRIPTION_OAUTH__" is never resolved.
db::DbResult<std::vector<Provider>> list_providers(db::DbConnection& conn, const ProviderKeyLookup& lookup,
                                                   ProviderSecretStore& secrets);
db::DbResult<std::optional<Provider>> get_provider(db::DbConnection& conn, std::string_view id,
                                                   const ProviderKeyLookup& lookup, ProviderSecretStore& secrets);
// The flagged provider, else the first row; none for an empty table.
db::DbResult<std::optional<Provider>> get_default_provider(db::DbConnection& conn, const ProviderKeyLookup& lookup,
                                                           ProviderSecretStore& secrets);

// One transaction: clears every flag, flags the trimmed id (unless it is the
// gateway provider) and stores it under "defaultProviderId"; a blank or absent
// id removes the key. An id without a row fails with "provider not found: <id>".
db::DbStatus set_default_provider(db::DbConnection& conn, const std::optional<std::string>& id);

// Inserts or replaces a provider row. The key first: a real key is sealed as
// the local credential of the provider id and the row keeps
// "__LOCAL_STORAGE__"; a placeholder keeps "__LOCAL_STORAGE__" only while a key
// is held for the id (else ""); a blank key removes the sealed one; the
// subscription marker is kept (and any sealed key removed). Then one
// transaction: empty capability records keep the stored ones; a provider saved
// as default becomes the only flagged row and, with `name_default`,
// "defaultProviderId" names it (one saved without the flag no longer stays
// named by it). Returns the provider as stored (its key column, its capability
// records).
db::DbResult<Provider> save_provider(db::DbConnection& conn, const Provider& provider, ProviderSecretStore& secrets,
                                     bool name_default = true);

// One capability record in record order, empty texts and lists left out; and
// the compact column text of a list of them.
nlohmann::ordered_json provider_model_cap_json(const ProviderModelCap& cap);
std::string model_caps_column_text(const std::vector<ProviderModelCap>& caps);

// Deletes a provider in one transaction, with its sealed key, the
// "defaultProviderId" key when it names it, its id in "fallbackProviderIds" and
// the model assignments that name it. An id without a row fails with
// "provider not found: <id>" unless `require_row` is false (then the rest is
// cleaned up all the same).
db::DbStatus delete_provider(db::DbConnection& conn, std::string_view id, ProviderSecretStore& secrets,
                             bool require_row = true);

// The JSON form of the settings and provider commands, with the key masked:
// `apiKey` holds mask_api_key's text and `apiKeyConfigured` says whether a key exists.
nlohmann::ordered_json provider_to_masked_json(const Provider& provider);

}  // namespace hadrel::repos
