#include <hadrel_repos/model_assignments.hpp>

#include <hadrel_repos/settings_values.hpp>
#include <hadrel_util/text.hpp>

#include <charconv>

#include <fmt/format.h>

#include "document_json.hpp"

namespace hadrel::repos {
namespace model_assignments_detail {

using document_json::Field;
using document_json::field;
using document_json::Json;
using document_json::Read;

const std::vector<Field<ModelAssignment>>& assignment_fields() {
  using document_json::read_string;
  static const std::vector<Field<ModelAssignment>> fields = {
      field("providerId", &ModelAssignment::provider_id, read_string, true),
      field("modelId", &ModelAssignment::model_id, read_string, true),
  };
  return fields;
}

Read<std::optional<ModelAssignment>> read_assignment(const Json& value) {
  if (value.is_null()) return std::optional<ModelAssignment>{};
  ModelAssignment out;
  if (auto error =
          document_json::read_record<ModelAssignment>(value, "struct ModelAssignment", assignment_fields(), out)) {
    return std::unexpected(std::move(*error));
  }
  return std::optional<ModelAssignment>{std::move(out)};
}

const std::vector<Field<ModelAssignments>>& assignments_fields() {
  using M = ModelAssignments;
  static const std::vector<Field<M>> fields = {
      field("chat", &M::chat, read_assignment),
      field("topicNaming", &M::topic_naming, read_assignment),
      field("translate", &M::translate, read_assignment),
      field("standard", &M::standard, read_assignment),
      field("premium", &M::premium, read_assignment),
      field("meeting", &M::meeting, read_assignment),
  };
  return fields;
}

const std::vector<Field<VelmoraTtsPreference>>& preference_fields() {
  using document_json::read_string;
  static const std::vector<Field<VelmoraTtsPreference>> fields = {
      field("modelId", &VelmoraTtsPreference::model_id, read_string, true),
      field("voiceId", &VelmoraTtsPreference::voice_id, read_string, true),
  };
  return fields;
}

Read<VelmoraTtsPreference> read_preference(std::string_view text) {
  auto parsed = document_json::parse_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  VelmoraTtsPreference out;
  std::optional<std::string> unknown;
  document_json::RecordReadOptions options;
  options.on_undeclared = [&unknown](const std::string& key, const Json&) {
    if (!unknown) unknown = key;
  };
  if (auto error = document_json::read_record<VelmoraTtsPreference>(*parsed, "struct VelmoraTtsPreference",
                                                                     preference_fields(), out, options)) {
    return std::unexpected(std::move(*error));
  }
  // The preference names exactly its two keys: anything else is refused.
  if (unknown) return std::unexpected(fmt::format("unknown field `{}`, expected `modelId` or `voiceId`", *unknown));
  return out;
}

void put_assignment(Json& out, std::string_view key, const std::optional<ModelAssignment>& assignment) {
  if (!assignment) return;
  Json entry = Json::object();
  entry["providerId"] = assignment->provider_id;
  entry["modelId"] = assignment->model_id;
  out[std::string(key)] = std::move(entry);
}

bool names_provider(const Json& value, std::string_view key, std::string_view provider_id) {
  const auto it = value.find(key);
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == provider_id;
}

}  // namespace model_assignments_detail

std::expected<ModelAssignments, std::string> parse_model_assignments(std::string_view text,
                                                                     std::vector<std::string>* fell_back) {
  using namespace model_assignments_detail;
  auto parsed = document_json::parse_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  ModelAssignments out;
  document_json::RecordReadOptions options;
  options.fell_back = fell_back;
  if (auto error = document_json::read_record<ModelAssignments>(*parsed, "struct ModelAssignments",
                                                                assignments_fields(), out, options)) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

std::expected<std::optional<ModelAssignment>, std::string> parse_model_assignment(const nlohmann::ordered_json& value) {
  return model_assignments_detail::read_assignment(value);
}

nlohmann::ordered_json model_assignments_to_json(const ModelAssignments& a) {
  using model_assignments_detail::put_assignment;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  put_assignment(out, "chat", a.chat);
  put_assignment(out, "topicNaming", a.topic_naming);
  put_assignment(out, "translate", a.translate);
  put_assignment(out, "standard", a.standard);
  put_assignment(out, "premium", a.premium);
  put_assignment(out, "meeting", a.meeting);
  return out;
}

void remove_provider_assignments(nlohmann::ordered_json& assignments, std::string_view provider_id) {
  using model_assignments_detail::names_provider;
  if (!assignments.is_object()) return;
  nlohmann::ordered_json kept = nlohmann::ordered_json::object();
  for (auto& [purpose, value] : assignments.items()) {
    if (value.is_object() &&
        (names_provider(value, "providerId", provider_id) || names_provider(value, "provider_id", provider_id))) {
      continue;
    }
    kept[purpose] = std::move(value);
  }
  assignments = std::move(kept);
}

std::optional<std::string> tts_preference_key(std::string_view owner_id) {
  std::string_view digits = util::trim_unicode(owner_id);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size() || id == 0) return std::nullopt;
  return fmt::format("{}{}", kTtsPreferenceKeyPrefix, id);
}

db::DbResult<VelmoraTtsPreference> load_tts_preference(db::DbConnection& conn, std::string_view owner_id) {
  const auto key = tts_preference_key(owner_id);
  if (!key) return VelmoraTtsPreference{};
  auto stored = get_setting_value(conn, *key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return VelmoraTtsPreference{};
  auto read = model_assignments_detail::read_preference(**stored);
  if (!read) return std::unexpected(document_json::conversion_error(read.error()));
  return std::move(*read);
}

db::DbStatus save_tts_preference(db::DbConnection& conn, std::string_view owner_id,
                                 const VelmoraTtsPreference& preference) {
  const auto key = tts_preference_key(owner_id);
  if (!key) return std::unexpected(document_json::conversion_error("invalid TTS preference owner"));
  if (preference.model_id.empty() && preference.voice_id.empty()) return put_setting_value(conn, *key, std::nullopt);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["modelId"] = preference.model_id;
  out["voiceId"] = preference.voice_id;
  return put_setting_value(conn, *key, document_json::dump_compact(out));
}

}  // namespace hadrel::repos
