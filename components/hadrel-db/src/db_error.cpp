#include <hadrel_db/db_error.hpp>


#include <fmt/format.h>
#include <sqlite3.h>

#include <hadrel_util/text.hpp>

namespace hadrel::db {
namespace db_error_detail {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace db_error_detail

DbError DbError::not_found() { return DbError(DbErrorKind::NotFound); }

DbError DbError::invalid_parameter(std::string text) {
  DbError e(DbErrorKind::InvalidParameter);
  e.text_ = std::move(text);
  return e;
}

DbError DbError::conversion(std::string inner_text) {
  DbError e(DbErrorKind::Conversion);
  e.text_ = std::move(inner_text);
  return e;
}

DbError DbError::sql(std::string engine_message, int engine_code) {
  DbError e(DbErrorKind::Sql);
  e.text_ = std::move(engine_message);
  e.engine_code_ = engine_code;
  return e;
}

DbError DbError::io(DbIoError error) {
  DbError e(DbErrorKind::Io);
  e.io_ = std::move(error);
  return e;
}

DbError DbError::file_operation(std::string target_path, std::optional<std::string> source_path,
                                std::string_view operation, DbIoError error) {
  DbError e(DbErrorKind::FileOperation);
  e.text_ = std::move(target_path);
  e.source_ = std::move(source_path);
  e.operation_ = std::string(operation);
  e.io_ = std::move(error);
  return e;
}

DbError DbError::storage_full(std::string text, int engine_code) {
  DbError e(DbErrorKind::StorageFull);
  e.text_ = std::move(text);
  e.engine_code_ = engine_code;
  return e;
}

DbError DbError::database_corrupt(std::string text, int engine_code) {
  DbError e(DbErrorKind::DatabaseCorrupt);
  e.text_ = std::move(text);
  e.engine_code_ = engine_code;
  return e;
}

DbError DbError::invalid_query() { return DbError(DbErrorKind::InvalidQuery); }

DbError DbError::row_snapshot_too_large(std::uint64_t byte_budget) {
  DbError e(DbErrorKind::RowSnapshotTooLarge);
  e.bytes_ = byte_budget;
  return e;
}

DbError DbError::message(std::string text) {
  DbError e(DbErrorKind::Message);
  e.text_ = std::move(text);
  return e;
}

std::string DbError::text() const {
  switch (kind_) {
    case DbErrorKind::NotFound: return "query returned no rows";
    case DbErrorKind::InvalidParameter: return fmt::format("invalid parameter: {}", text_);
    case DbErrorKind::Conversion: return fmt::format("conversion failure: {}", text_);
    case DbErrorKind::Io: return fmt::format("io error: {}", io_ ? io_->text() : std::string());
    case DbErrorKind::FileOperation: {
      std::string out = fmt::format("{}: target={}", operation_, text_);
      if (source_) out += fmt::format("; source={}", *source_);
      const DbIoError io = io_.value_or(DbIoError{});
      out += fmt::format("; kind={}; osCode=", db_io_error_kind_name(io.kind));
      out += io.os_code ? fmt::format("Some({})", *io.os_code) : std::string("None");
      out += fmt::format(": {}", io.text());
      return out;
    }
    case DbErrorKind::InvalidQuery: return "invalid query";
    case DbErrorKind::RowSnapshotTooLarge: return fmt::format("row snapshot exceeds {} byte budget", bytes_);
    case DbErrorKind::Sql:
    case DbErrorKind::StorageFull:
    case DbErrorKind::DatabaseCorrupt:
    case DbErrorKind::Message: return text_;
  }
  return text_;
}

std::string fmt_db_error(const DbError& error) { return error.text(); }

DbError db_error_from_engine(const DbEngineError& error) {
  const int primary = error.code & 0xff;
  if (primary == SQLITE_FULL) return DbError::storage_full(error.message, error.code);
  if (primary == SQLITE_CORRUPT) return DbError::database_corrupt(error.message, error.code);
  if (primary == SQLITE_IOERR && error.system_errno != 0 &&
      db_io_error_kind_from_errno(error.system_errno) == DbIoErrorKind::StorageFull) {
    return DbError::storage_full(fmt::format("I/O error (StorageFull): {}", error.message), error.code);
  }
  const std::string lowered = hadrel::util::ascii_lower(error.message);
  if (db_error_detail::contains(lowered, "no rows")) return DbError::not_found();
  return DbError::sql(error.message, error.code);
}

DbError db_error_from_io(const DbIoError& error) {
  if (error.kind == DbIoErrorKind::StorageFull) return DbError::storage_full(error.text());
  return DbError::io(error);
}

bool db_error_is_busy(const DbError& error) {
  using db_error_detail::contains;
  const std::string t = hadrel::util::ascii_lower(error.text());
  return contains(t, "locked") || contains(t, "busy") || contains(t, "database is locked") ||
         contains(t, "sqlite_busy") || contains(t, "database snapshot is stale");
}

bool db_error_is_unique_violation(const DbError& error) {
  using db_error_detail::contains;
  const std::string t = hadrel::util::ascii_lower(error.text());
  return contains(t, "unique constraint failed") || contains(t, "unique constraint") || contains(t, "duplicate key") ||
         (contains(t, "constraint failed") && contains(t, "unique"));
}

bool db_error_is_storage_full(const DbError& error) {
  if (error.kind() == DbErrorKind::StorageFull) return true;
  return error.kind() == DbErrorKind::FileOperation && error.io_error() &&
         error.io_error()->kind == DbIoErrorKind::StorageFull;
}

}  // namespace hadrel::db
