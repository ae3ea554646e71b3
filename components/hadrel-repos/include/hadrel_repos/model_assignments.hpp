// Per-purpose model assignments (settings key "modelAssignments") and the
// per-user speech preference of the model gateway (settings key
// "velmoraTtsPreference:<user id>"). Readers are pure; the preference
// operations run on the caller's connection.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::repos {

inline constexpr std::string_view kModelAssignmentsKey = "modelAssignments";
inline constexpr std::string_view kTtsPreferenceKeyPrefix = "velmoraTtsPreference:";

struct ModelAssignment {
  std::string provider_id{};  // providerId
  std::string model_id{};     // modelId
  bool operator==(const ModelAssignment&) const = default;
};

// Absent: the purpose has no assignment.
struct ModelAssignments {
  std::optional<ModelAssignment> chat{};
  std::optional<ModelAssignment> topic_naming{};  // topicNaming
  std::optional<ModelAssignment> translate{};
  std::optional<ModelAssignment> standard{};
  std::optional<ModelAssignment> premium{};
  std::optional<ModelAssignment> meeting{};
  bool operator==(const ModelAssignments&) const = default;
};

// With `fell_back`, a purpose whose value does not read is left unassigned
// and named there instead of failing the whole document.
std::expected<ModelAssignments, std::string> parse_model_assignments(std::string_view text,
                                                                     std::vector<std::string>* fell_back = nullptr);
// One purpose's value: null gives absent.
std::expected<std::optional<ModelAssignment>, std::string> parse_model_assignment(const nlohmann::ordered_json& value);
// The assigned purposes only, in declared order.
nlohmann::ordered_json model_assignments_to_json(const ModelAssignments& assignments);

// Removes in place every member naming `provider_id` under "providerId" or
// "provider_id" (exact match); other members stay in order. No-op on a non-object.
void remove_provider_assignments(nlohmann::ordered_json& assignments, std::string_view provider_id);

struct VelmoraTtsPreference {
  std::string model_id{};  // modelId; empty for none
  std::string voice_id{};  // voiceId; empty for none
  bool operator==(const VelmoraTtsPreference&) const = default;
};

// "velmoraTtsPreference:" and the owner's canonical user id (a positive
// decimal number, optionally led by "+"); none for any other owner id.
std::optional<std::string> tts_preference_key(std::string_view owner_id);
// The empty preference when the owner has no key or nothing is stored; a
// stored text that does not read is a conversion error.
db::DbResult<VelmoraTtsPreference> load_tts_preference(db::DbConnection& conn, std::string_view owner_id);
// Both texts empty removes the key. An owner without a key fails with the
// conversion error "invalid TTS preference owner".
db::DbStatus save_tts_preference(db::DbConnection& conn, std::string_view owner_id,
                                 const VelmoraTtsPreference& preference);

}  // namespace hadrel::repos
