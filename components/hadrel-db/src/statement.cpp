#include <hadrel_db/statement.hpp>

#include <fmt/format.h>
#include <sqlite3.h>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_bridge.hpp>

#include "engine_error.hpp"

namespace hadrel::db {
namespace statement_detail {

DbValue column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return DbValue::integer(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return DbValue::real(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      const int n = sqlite3_column_bytes(stmt, i);
      return DbValue::text(text ? std::string(text, static_cast<std::size_t>(n)) : std::string());
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      const int n = sqlite3_column_bytes(stmt, i);
      return DbValue::blob(data ? DbBlob(data, data + n) : DbBlob());
    }
    default: return DbValue::null();
  }
}

}  // namespace statement_detail

DbStatement::DbStatement(sqlite3_stmt* stmt) : stmt_(stmt) {
  compiled_count_ = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
  const int n = sqlite3_column_count(stmt);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    names.emplace_back(name ? name : "");
  }
  columns_ = DbColumnNames::make(std::move(names));
}

DbStatement::DbStatement(DbStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      columns_(std::move(other.columns_)),
      compiled_count_(other.compiled_count_),
      done_(other.done_) {}

DbStatement& DbStatement::operator=(DbStatement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    columns_ = std::move(other.columns_);
    compiled_count_ = other.compiled_count_;
    done_ = other.done_;
  }
  return *this;
}

DbStatement::~DbStatement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

DbError DbStatement::last_error(int rc) const {
  return engine_error_detail::map_engine_error(sqlite3_db_handle(stmt_), rc);
}

void DbStatement::refresh_columns_if_recompiled() {
  const int compiled = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0);
  if (compiled == compiled_count_) return;
  compiled_count_ = compiled;
  const int n = sqlite3_column_count(stmt_);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    names.emplace_back(name ? name : "");
  }
  columns_ = DbColumnNames::make(std::move(names));
}

int DbStatement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_); }

DbStatus DbStatement::bind(int position, DbValue value) {
  // Binding starts a fresh run of a statement that has been stepped.
  if (sqlite3_stmt_busy(stmt_) || done_) reset();
  int rc = SQLITE_OK;
  switch (value.kind()) {
    case DbValueKind::Null: rc = sqlite3_bind_null(stmt_, position); break;
    case DbValueKind::Integer: rc = sqlite3_bind_int64(stmt_, position, value.as_integer()); break;
    case DbValueKind::Real: rc = sqlite3_bind_double(stmt_, position, value.as_real()); break;
    case DbValueKind::Text: {
      const auto& t = value.as_text();
      rc = sqlite3_bind_text64(stmt_, position, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case DbValueKind::Blob: {
      const auto& b = value.as_blob();
      // A null data pointer would bind NULL, not an empty blob.
      rc = b.empty() ? sqlite3_bind_zeroblob(stmt_, position, 0)
                     : sqlite3_bind_blob64(stmt_, position, b.data(), b.size(), SQLITE_TRANSIENT);
      break;
    }
  }
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

DbStatus DbStatement::bind(std::string_view name, DbValue value) {
  const int position = sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
  if (position == 0) return std::unexpected(DbError::sql(fmt::format("Invalid parameter name: {}", name)));
  return bind(position, std::move(value));
}

DbStatus DbStatement::query(DbParams params) {
  reset();
  clear_bindings();
  const int needed = parameter_count();
  if (params.size() != static_cast<std::size_t>(needed)) {
    return std::unexpected(
        DbError::sql(fmt::format("wrong number of parameters: got {}, needed {}", params.size(), needed)));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (auto ok = bind(static_cast<int>(i + 1), std::move(params[i])); !ok) return ok;
  }
  return {};
}

void DbStatement::reset() noexcept {
  sqlite3_reset(stmt_);
  done_ = false;
}

void DbStatement::clear_bindings() noexcept { sqlite3_clear_bindings(stmt_); }

DbResult<std::optional<DbRow>> DbStatement::next_row() {
  // Stepping past the end would silently start the statement again.
  if (done_) return std::optional<DbRow>();
  return run_db_call([this]() -> DbResult<std::optional<DbRow>> {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
      done_ = true;
      return std::optional<DbRow>();
    }
    if (rc != SQLITE_ROW) {
      done_ = true;
      return std::unexpected(last_error(rc));
    }
    refresh_columns_if_recompiled();
    const int n = sqlite3_data_count(stmt_);
    std::vector<DbValue> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(statement_detail::column_value(stmt_, i));
    return std::optional<DbRow>(DbRow(std::move(values), columns_));
  });
}

DbResult<std::vector<DbRow>> DbStatement::all_rows() {
  // One blocking job for the whole read, not one per row.
  return run_db_call([this]() -> DbResult<std::vector<DbRow>> {
    std::vector<DbRow> rows;
    for (;;) {
      auto row = next_row();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return rows;
      rows.push_back(std::move(**row));
    }
  });
}

DbResult<std::uint64_t> DbStatement::execute() {
  if (done_ || sqlite3_stmt_busy(stmt_)) reset();
  return run_db_call([this]() -> DbResult<std::uint64_t> {
    sqlite3* db = sqlite3_db_handle(stmt_);
    const auto before = sqlite3_total_changes64(db);
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt_);
    done_ = true;
    if (rc != SQLITE_DONE) return std::unexpected(last_error(rc));
    // changes() keeps the count of the last DML; a statement that changed
    // nothing (DDL, BEGIN, an UPDATE matching no row) reports 0.
    if (sqlite3_total_changes64(db) == before) return std::uint64_t{0};
    return static_cast<std::uint64_t>(sqlite3_changes64(db));
  });
}

DbCachedStatement::DbCachedStatement(DbCachedStatement&& other) noexcept
    : owned_(std::move(other.owned_)),
      statement_(owned_ ? &*owned_ : other.statement_),
      in_use_(std::exchange(other.in_use_, nullptr)) {
  other.owned_.reset();
  other.statement_ = nullptr;
}

DbCachedStatement::~DbCachedStatement() {
  if (in_use_ == nullptr) return;  // one-off (finalized with owned_) or moved from
  statement_->reset();
  statement_->clear_bindings();
  *in_use_ = false;
}

DbResult<std::vector<std::string>> db_collect_name_column(DbStatement& statement) {
  if (auto ok = statement.query({}); !ok) return std::unexpected(std::move(ok.error()));
  auto rows = statement.all_rows();
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto name = row.get_string(1);
    if (!name) return std::unexpected(std::move(name.error()));
    out.push_back(std::move(*name));
  }
  return out;
}

}  // namespace hadrel::db
