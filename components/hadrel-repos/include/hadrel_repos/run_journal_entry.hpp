// One row of the run journal (`run_events`) and the query of the cursor read.
// Plain values; thread-compatible.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace hadrel::repos {

// Every append writes this payload layout version.
inline constexpr std::int64_t kRunEventSchemaVersion = 1;

struct RunJournalEntry {
  std::int64_t journal_id = 0;  // assigned by the database; grows over the whole table
  std::string run_id;
  std::string session_id;
  std::string event_type;
  std::int64_t state_version = 0;
  std::int64_t generation = 0;
  std::int64_t schema_version = kRunEventSchemaVersion;
  nlohmann::json payload;  // object keys sorted, stored compact
  std::int64_t created_at = 0;

  bool operator==(const RunJournalEntry&) const = default;
};

// The record name the run-table readers use for a journal row.
using RunEventRecord = RunJournalEntry;

// Entries with journal_id > cursor, optionally for one session and/or one run.
struct RunEventQuery {
  std::int64_t cursor = 0;                // negative counts as 0
  std::optional<std::int64_t> limit{};      // none: 200; clamped to 1..1000
  std::optional<std::string> session_id{};
  std::optional<std::string> run_id{};
};

}  // namespace hadrel::repos
