// Source records of conversations imported from the older history store: one
// `settings` row per origin ("legacy-history-source:" + origin id) holding the
// compact JSON of its ledger entry.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

namespace hadrel::core {

inline constexpr std::string_view kLegacySourceKeyPrefix = "legacy-history-source:";

struct LedgerEntry {
  std::string origin_id;                          // originId
  std::string session_id;                         // sessionId
  std::string interaction_mode;                   // interactionMode
  std::uint64_t source_bytes = 0;                 // sourceBytes
  std::int64_t source_mtime_ms = 0;               // sourceMtimeMs
  std::string content_hash;                       // contentHash
  std::uint32_t projection_revision = 0;          // projectionRevision
  std::optional<std::string> last_imported_title; // lastImportedTitle
  bool operator==(const LedgerEntry&) const = default;
};

// Keys in any order, unknown keys ignored; the first six are required.
std::expected<LedgerEntry, std::string> parse_ledger_entry(std::string_view text);
std::string ledger_entry_compact_json(const LedgerEntry& entry);
// Two-space indentation, ": " after keys, no trailing line break.
std::string ledger_entry_pretty_json(const LedgerEntry& entry);
inline bool ledger_entries_equal(const LedgerEntry& a, const LedgerEntry& b) { return a == b; }

// Session id -> origin id. Unreadable records are skipped with a warning. The
// caller holds the connection's lock.
db::DbResult<std::map<std::string, std::string>> load_legacy_origin_map(db::DbConnection& conn);

// Every entry in row order; the first unreadable record fails the list with
// the reader's message alone.
db::DbResult<std::vector<LedgerEntry>> list_legacy_sources(db::DbConnection& conn);

}  // namespace hadrel::core
