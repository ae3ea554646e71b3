// The one error type of the database layer, its display texts, the mapping of
// engine and I/O failures onto it, and the classifiers callers branch on.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_db/db_io_error.hpp>

namespace hadrel::db {

enum class DbErrorKind : std::uint8_t {
  NotFound,             // "query returned no rows"
  InvalidParameter,     // "invalid parameter: <text>"
  Conversion,           // "conversion failure: <inner error's text>"
  Sql,                  // the engine's message
  Io,                   // "io error: <io error text>"
  FileOperation,        // "<op>: target=<t>[; source=<s>]; kind=<K>; osCode=Some(N)|None: <io text>"
  StorageFull,          // the text
  DatabaseCorrupt,      // the text
  InvalidQuery,         // "invalid query"
  RowSnapshotTooLarge,  // "row snapshot exceeds <n> byte budget"
  Message,              // the text
};

// A plain value; safe to copy and move between threads.
class DbError {
 public:
  static DbError not_found();
  static DbError invalid_parameter(std::string text);
  // `inner_text` is the display text of the error that made the conversion fail.
  static DbError conversion(std::string inner_text);
  static DbError sql(std::string engine_message, int engine_code = 0);
  static DbError io(DbIoError error);
  static DbError file_operation(std::string target_path, std::optional<std::string> source_path,
                                std::string_view operation, DbIoError error);
  static DbError storage_full(std::string text, int engine_code = 0);
  static DbError database_corrupt(std::string text, int engine_code = 0);
  static DbError invalid_query();
  static DbError row_snapshot_too_large(std::uint64_t byte_budget);
  static DbError message(std::string text);

  DbErrorKind kind() const noexcept { return kind_; }
  // The carried text of InvalidParameter, Conversion, Sql, StorageFull,
  // DatabaseCorrupt and Message; the target path of FileOperation; else empty.
  const std::string& detail() const noexcept { return text_; }
  // Io and FileOperation only.
  const std::optional<DbIoError>& io_error() const noexcept { return io_; }
  // FileOperation only.
  const std::optional<std::string>& source_path() const noexcept { return source_; }
  std::string_view operation() const noexcept { return operation_; }
  // RowSnapshotTooLarge only.
  std::uint64_t byte_budget() const noexcept { return bytes_; }
  // The engine's extended result code when the error came from the engine,
  // else 0. Diagnostic only: classification goes by the display text.
  int engine_code() const noexcept { return engine_code_; }

  // The display text (what callers log, show, compare and classify).
  std::string text() const;

 private:
  DbError(DbErrorKind kind) : kind_(kind) {}

  DbErrorKind kind_;
  std::string text_;
  std::optional<std::string> source_;
  std::string operation_;
  std::optional<DbIoError> io_;
  std::uint64_t bytes_ = 0;
  int engine_code_ = 0;
};

template <class T>
using DbResult = std::expected<T, DbError>;
using DbStatus = std::expected<void, DbError>;

// Same as error.text().
std::string fmt_db_error(const DbError& error);

// A failure reported by the engine: its extended result code, the errno of the
// last failed system call (0 when none) and its message.
struct DbEngineError {
  int code = 0;
  int system_errno = 0;
  std::string message;
};

// No rows -> NotFound; full -> StorageFull; corrupt -> DatabaseCorrupt; an I/O
// failure with ENOSPC -> StorageFull "I/O error (StorageFull): <msg>"; a text
// containing "no rows" -> NotFound; everything else -> Sql with the message.
DbError db_error_from_engine(const DbEngineError& error);
// StorageFull kind -> StorageFull with the I/O text; otherwise Io.
DbError db_error_from_io(const DbIoError& error);

// Lowered display text contains "locked", "busy", "database is locked",
// "sqlite_busy" or "database snapshot is stale".
bool db_error_is_busy(const DbError& error);
// Lowered display text contains "unique constraint failed", "unique constraint",
// "duplicate key", or both "constraint failed" and "unique".
bool db_error_is_unique_violation(const DbError& error);
// StorageFull, or a FileOperation whose I/O error is of kind StorageFull.
bool db_error_is_storage_full(const DbError& error);

}  // namespace hadrel::db
