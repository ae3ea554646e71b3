// The schedule of a scheduled task as stored in `scheduled_tasks.schedule_config`:
// the document, its strict reader, its lenient reader for stored rows, and its
// writer. What the members mean per schedule kind belongs to the scheduler.
//
// Pure functions; thread-safe.
#pragma once

#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/json_document_reader.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::repos {

struct ScheduleConfig {
  std::optional<std::int64_t> fire_at{};       // "fireAt"
  std::optional<std::string> time{};           // "time"
  std::optional<std::int64_t> weekday{};       // "weekday"
  std::optional<std::int64_t> day_of_month{};  // "dayOfMonth"
  std::optional<std::int64_t> minute{};        // "minute"
  std::optional<std::int64_t> interval_ms{};   // "intervalMs"

  bool operator==(const ScheduleConfig&) const = default;
};

// An object (members in any order, unknown ones skipped, a repeated member an
// error, null meaning absent) or an array of up to the six values in member
// order. Integers must be JSON integers within the signed 64-bit range; only
// white space may follow the value. Otherwise the reader's error.
JsonReadResult<ScheduleConfig> read_schedule_config_json(std::string_view text);

// The same reading of a value parsed elsewhere (a tool's or a command's arguments).
JsonReadResult<ScheduleConfig> deserialize_schedule_config_value(const nlohmann::json& value);

// read_schedule_config_json, with the empty config for a text that does not
// read: a damaged stored schedule never makes a task unreadable.
ScheduleConfig decode_schedule_config_json(std::string_view text);

// Compact object, members in the order above, absent ones left out; "{}" when
// empty. A time that is not valid UTF-8 is a Conversion error.
db::DbResult<std::string> encode_schedule_config_json(const ScheduleConfig& config);

}  // namespace hadrel::repos
