// Auto model choice of a run start: the per-tier model with its fall-back to
// Auto, and the concrete
// model Auto picks from the gateway catalogue and the model profiles, leaning
// on a stronger model when the request looks complex. Pure apart from two
// environment switches read per call; safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_device/model_profiles.hpp>
#include <hadrel_product_shell/velmora/model_list.hpp>
#include <hadrel_repos/message_json_columns.hpp>
#include <hadrel_repos/model_assignments.hpp>

namespace hadrel::app::runs {

using product_shell::velmora::ModelCatalogEntry;
using ModelSelection = repos::ModelAssignment;

inline constexpr std::string_view kAutoUnavailableCode = "MODEL_UNAVAILABLE";
inline constexpr std::string_view kAutoUnavailableMessage = "当前货架没有可用于 Auto 的模型，请手动选择一个可用模型";
inline constexpr std::string_view kLexiconComplexityEnv = "HADREL_LEXICON_COMPLEXITY";
inline constexpr std::string_view kLexiconEnv = "HADREL_LEXICON";

// The trimmed id when it is not an Auto alias and some catalogue entry has it.
std::optional<std::string> find_catalogue_model(const std::vector<ModelCatalogEntry>& catalogue, std::string_view id);

// The model of a tier ("premium" or "standard"): its assignment, the gateway
// model of it (or of the default model), the Auto selection ("__auto__", ""),
// or none when a non-gateway default provider answers for itself.
std::optional<ModelSelection> resolve_role_model(const repos::ModelAssignments& assignments,
                                                 const std::optional<std::string>& default_provider,
                                                 std::string_view tier, std::string_view default_model,
                                                 const std::vector<ModelCatalogEntry>& catalogue);

struct AutoRequest {
  std::optional<ModelSelection> selection{};
  std::string mode{};           // "plan", "execute", ...
  int planning_level = 0;       // 2 plan mode or planning "never", 1 planning asked, 0 otherwise
  bool requires_vision = false; // the run hints' requiresVision
  std::string goal_text{};
  std::vector<repos::Attachment> attachments{};
  std::vector<std::string> disabled_model_ids{};
  bool intl_edition = true;
};

struct AutoResult {
  std::string provider_id;
  std::string model_id;  // empty: no model left (MODEL_UNAVAILABLE)
  std::optional<std::string> auto_choice;
  std::optional<std::string> secondary_model;
  std::optional<std::string> preferred_model;
};

// Reads an environment variable; none when unset.
using EnvReader = std::function<std::optional<std::string>(std::string_view)>;

// A selection that is not Auto passes through unchanged. `catalogue` is the
// gateway catalogue the start fetched, none when it fetched none;
// `cached_ids` are the ids of the process-wide cached catalogue.
AutoResult choose_auto_model(const AutoRequest& request, const device::ModelProfiles& profiles,
                             const std::optional<std::vector<ModelCatalogEntry>>& catalogue,
                             const std::vector<std::string>& cached_ids, const EnvReader& env = {});

// The start's refusal when Auto has no model left: "MODEL_UNAVAILABLE" with its
// message, first recorded on the run's row when `mark_failed` (a store that
// cannot be opened or a row that cannot be moved is ignored).
std::string auto_unavailable(const std::filesystem::path& main_db_path, std::string_view run_id, bool mark_failed);

// Whether the lexicon or the request's shape makes it complex.
bool auto_request_is_complex(const AutoRequest& request, const EnvReader& env = {});

}  // namespace hadrel::app::runs
