#include <hadrel_db/connection.hpp>

#include <fmt/format.h>
#include <sqlite3.h>

#include <hadrel_db/db_bridge.hpp>

#include "engine_error.hpp"

namespace hadrel::db {
namespace connection_settings_detail {

constexpr int kBusyTimeoutMs = 5000;

// Pragma statements cannot bind, so name and value must be plain tokens.
bool is_pragma_token(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    (c == '-' && i == 0);
    if (!ok) return false;
  }
  return true;
}

DbStatus run_pragma(DbConnection& connection, std::string_view name, std::string_view value) {
  if (!is_pragma_token(name) || !is_pragma_token(value)) {
    return std::unexpected(DbError::invalid_parameter(fmt::format("pragma {} takes a plain name and value", name)));
  }
  auto statement = connection.prepare(fmt::format("PRAGMA {}={}", name, value));
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Some pragmas answer with a row (journal_mode); read them all and drop them.
  auto rows = statement->all_rows();
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

DbStatus set_busy_timeout(DbConnection& connection) {
  return run_db_call([&]() -> DbStatus {
    const int rc = sqlite3_busy_timeout(connection.handle(), kBusyTimeoutMs);
    if (rc != SQLITE_OK) return std::unexpected(engine_error_detail::map_engine_error(connection.handle(), rc));
    return {};
  });
}

}  // namespace connection_settings_detail

DbStatus set_connection_pragma(DbConnection& connection, std::string_view name, std::string_view value) {
  return connection_settings_detail::run_pragma(connection, name, value);
}

DbStatus set_connection_pragma_int(DbConnection& connection, std::string_view name, std::int32_t value) {
  return connection_settings_detail::run_pragma(connection, name, fmt::format("{}", value));
}

DbStatus set_connection_pragma_64mib(DbConnection& connection, std::string_view name) {
  return connection_settings_detail::run_pragma(connection, name, "67108864");
}

DbStatus apply_connection_pragmas(DbConnection& connection) {
  // All settings in one blocking job rather than two hops per pragma.
  return run_db_call([&]() -> DbStatus {
    // The busy timeout comes first, so that the pragmas below wait out a writer
    // of another connection instead of failing at once.
    if (auto ok = connection_settings_detail::set_busy_timeout(connection); !ok) return ok;
    if (auto ok = set_connection_pragma(connection, "journal_mode", "WAL"); !ok) return ok;
    if (auto ok = set_connection_pragma(connection, "foreign_keys", "ON"); !ok) return ok;
    if (auto ok = set_connection_pragma(connection, "synchronous", "NORMAL"); !ok) return ok;
    if (auto ok = set_connection_pragma_int(connection, "cache_size", -8000); !ok) return ok;
    if (auto ok = set_connection_pragma(connection, "temp_store", "MEMORY"); !ok) return ok;
    // Tuning only: a refusal leaves a working connection.
    (void)set_connection_pragma_64mib(connection, "mmap_size");
    (void)set_connection_pragma_int(connection, "wal_autocheckpoint", 1000);
    (void)set_connection_pragma_64mib(connection, "journal_size_limit");
    return DbStatus{};
  });
}

}  // namespace hadrel::db
