#include <hadrel_core/legacy_history_source.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_util/log.hpp>

namespace hadrel::core {

namespace legacy_history_source_detail {

constexpr std::string_view kSourceRowsSql = "SELECT value FROM settings WHERE key LIKE 'legacy-history-source:%'";

template <class T>
std::expected<T, std::string> required(const nlohmann::json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  try {
    return member->get<T>();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(fmt::format("invalid type for field `{}`", key));
  }
}

nlohmann::ordered_json to_json(const LedgerEntry& entry) {
  nlohmann::ordered_json json{{"originId", entry.origin_id},
                              {"sessionId", entry.session_id},
                              {"interactionMode", entry.interaction_mode},
                              {"sourceBytes", entry.source_bytes},
                              {"sourceMtimeMs", entry.source_mtime_ms},
                              {"contentHash", entry.content_hash},
                              {"projectionRevision", entry.projection_revision}};
  if (entry.last_imported_title) json["lastImportedTitle"] = *entry.last_imported_title;
  return json;
}

db::DbResult<std::vector<std::string>> source_values(db::DbConnection& conn) {
  auto rows = conn.query_rows(kSourceRowsSql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> values;
  values.reserve(rows->size());
  for (const db::DbRow& row : *rows) {
    auto value = row.get_string(0);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

}  // namespace legacy_history_source_detail

std::expected<LedgerEntry, std::string> parse_ledger_entry(std::string_view text) {
  namespace d = legacy_history_source_detail;
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  if (!json.is_object()) return std::unexpected(std::string("invalid type: expected a ledger entry object"));
  LedgerEntry entry;
  auto origin = d::required<std::string>(json, "originId");
  if (!origin) return std::unexpected(origin.error());
  auto session = d::required<std::string>(json, "sessionId");
  if (!session) return std::unexpected(session.error());
  auto mode = d::required<std::string>(json, "interactionMode");
  if (!mode) return std::unexpected(mode.error());
  auto bytes = d::required<std::uint64_t>(json, "sourceBytes");
  if (!bytes) return std::unexpected(bytes.error());
  if (!json["sourceBytes"].is_number_unsigned()) return std::unexpected(std::string("invalid type for field `sourceBytes`"));
  auto mtime = d::required<std::int64_t>(json, "sourceMtimeMs");
  if (!mtime) return std::unexpected(mtime.error());
  if (!json["sourceMtimeMs"].is_number_integer()) return std::unexpected(std::string("invalid type for field `sourceMtimeMs`"));
  auto hash = d::required<std::string>(json, "contentHash");
  if (!hash) return std::unexpected(hash.error());
  entry = LedgerEntry{std::move(*origin), std::move(*session), std::move(*mode), *bytes, *mtime, std::move(*hash), 0,
                      std::nullopt};
  if (const auto revision = json.find("projectionRevision"); revision != json.end()) {
    if (!revision->is_number_unsigned() || revision->get<std::uint64_t>() > UINT32_MAX)
      return std::unexpected(std::string("invalid type for field `projectionRevision`"));
    entry.projection_revision = revision->get<std::uint32_t>();
  }
  if (const auto title = json.find("lastImportedTitle"); title != json.end() && !title->is_null()) {
    if (!title->is_string()) return std::unexpected(std::string("invalid type for field `lastImportedTitle`"));
    entry.last_imported_title = title->get<std::string>();
  }
  return entry;
}

std::string ledger_entry_compact_json(const LedgerEntry& entry) {
  return legacy_history_source_detail::to_json(entry).dump();
}

std::string ledger_entry_pretty_json(const LedgerEntry& entry) {
  return legacy_history_source_detail::to_json(entry).dump(2);
}

db::DbResult<std::map<std::string, std::string>> load_legacy_origin_map(db::DbConnection& conn) {
  auto values = legacy_history_source_detail::source_values(conn);
  if (!values) return std::unexpected(std::move(values.error()));
  std::map<std::string, std::string> origins;
  for (const std::string& value : *values) {
    auto entry = parse_ledger_entry(value);
    if (!entry) {
      util::logger("tolvane::legacy_history")->warn("LEGACY_HISTORY_ORIGIN_METADATA_INVALID");
      continue;
    }
    origins.insert_or_assign(std::move(entry->session_id), std::move(entry->origin_id));
  }
  return origins;
}

db::DbResult<std::vector<LedgerEntry>> list_legacy_sources(db::DbConnection& conn) {
  auto values = legacy_history_source_detail::source_values(conn);
  if (!values) return std::unexpected(std::move(values.error()));
  std::vector<LedgerEntry> entries;
  for (const std::string& value : *values) {
    auto entry = parse_ledger_entry(value);
    if (!entry) return std::unexpected(db::DbError::message(std::move(entry.error())));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace hadrel::core
