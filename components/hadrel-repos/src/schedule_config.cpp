#include <hadrel_repos/schedule_config.hpp>

#include <nlohmann/json.hpp>

#include <array>

#include "json_document_reading.hpp"

namespace hadrel::repos {

namespace schedule_config_detail {

using json_reading::Json;

// The member names of the stored form, in their order; all optional.
constexpr std::array<json_reading::FieldSpec, 6> kFields = {{
    {"fireAt"}, {"time"}, {"weekday"}, {"dayOfMonth"}, {"minute"}, {"intervalMs"},
}};

std::optional<std::int64_t> read_optional_i64(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return json_reading::read_i64(value);
}

ScheduleConfig read_config(const JsonDocument& doc, const Json& root) {
  ScheduleConfig config;
  json_reading::read_struct_fields(
      doc, root, "ScheduleConfig", kFields, json_reading::UnknownKeys::skip, [&](std::size_t index, const Json& v) {
        switch (index) {
          case 0: config.fire_at = read_optional_i64(v); break;
          case 1: config.time = json_reading::read_optional_string(v); break;
          case 2: config.weekday = read_optional_i64(v); break;
          case 3: config.day_of_month = read_optional_i64(v); break;
          case 4: config.minute = read_optional_i64(v); break;
          default: config.interval_ms = read_optional_i64(v); break;
        }
      });
  return config;
}

}  // namespace schedule_config_detail

JsonReadResult<ScheduleConfig> read_schedule_config_json(std::string_view text) {
  return json_reading::read_text_document(text, schedule_config_detail::read_config);
}

JsonReadResult<ScheduleConfig> deserialize_schedule_config_value(const nlohmann::json& value) {
  return json_reading::read_value_document(value, schedule_config_detail::read_config);
}

ScheduleConfig decode_schedule_config_json(std::string_view text) {
  auto config = read_schedule_config_json(text);
  return config ? std::move(*config) : ScheduleConfig{};
}

db::DbResult<std::string> encode_schedule_config_json(const ScheduleConfig& config) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (config.fire_at) doc["fireAt"] = *config.fire_at;
  if (config.time) doc["time"] = *config.time;
  if (config.weekday) doc["weekday"] = *config.weekday;
  if (config.day_of_month) doc["dayOfMonth"] = *config.day_of_month;
  if (config.minute) doc["minute"] = *config.minute;
  if (config.interval_ms) doc["intervalMs"] = *config.interval_ms;
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(db::DbError::conversion(e.what()));
  }
}

}  // namespace hadrel::repos
