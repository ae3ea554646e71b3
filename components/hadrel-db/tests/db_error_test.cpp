#include <hadrel_db/db_error.hpp>

#include <cerrno>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace hadrel::db {
namespace db_error_test {

struct DisplayCase {
  DbError error;
  std::string text;
};

TEST(DbErrorText, EveryVariantDisplaysItsFixedText) {
  const DisplayCase cases[] = {
      {DbError::not_found(), "query returned no rows"},
      {DbError::invalid_parameter("bad status"), "invalid parameter: bad status"},
      {DbError::conversion("invalid digit found in string"), "conversion failure: invalid digit found in string"},
      {DbError::sql("near \"SELEC\": syntax error"), "near \"SELEC\": syntax error"},
      {DbError::io(DbIoError::from_errno(ENOENT)), "io error: No such file or directory (os error 2)"},
      {DbError::io(DbIoError::make(DbIoErrorKind::InvalidData, "bad header")), "io error: bad header"},
      {DbError::storage_full("database or disk is full"), "database or disk is full"},
      {DbError::database_corrupt("database disk image is malformed"), "database disk image is malformed"},
      {DbError::invalid_query(), "invalid query"},
      {DbError::row_snapshot_too_large(1048576), "row snapshot exceeds 1048576 byte budget"},
      {DbError::message("db database cache lock poisoned"), "db database cache lock poisoned"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(fmt_db_error(c.error), c.text);
  }
}

TEST(DbErrorText, FileOperationWithAndWithoutSource) {
  const auto with_source =
      DbError::file_operation("/d/b.sqlite", std::string("/d/a.sqlite"), "rename", DbIoError::from_errno(ENOSPC));
  EXPECT_EQ(with_source.text(),
            "rename: target=/d/b.sqlite; source=/d/a.sqlite; kind=StorageFull; osCode=Some(28): "
            "No space left on device (os error 28)");
  const auto without_source = DbError::file_operation(
      "/d/b.sqlite", std::nullopt, "remove", DbIoError::make(DbIoErrorKind::PermissionDenied, "denied"));
  EXPECT_EQ(without_source.text(), "remove: target=/d/b.sqlite; kind=PermissionDenied; osCode=None: denied");
}

TEST(DbErrorFromEngine, MapsTheFiveDistinctions) {
  EXPECT_EQ(db_error_from_engine({SQLITE_FULL, 0, "database or disk is full"}).kind(), DbErrorKind::StorageFull);
  EXPECT_EQ(db_error_from_engine({SQLITE_CORRUPT, 0, "database disk image is malformed"}).kind(),
            DbErrorKind::DatabaseCorrupt);
  const auto io_full = db_error_from_engine({SQLITE_IOERR_WRITE, ENOSPC, "disk I/O error"});
  EXPECT_EQ(io_full.kind(), DbErrorKind::StorageFull);
  EXPECT_EQ(io_full.text(), "I/O error (StorageFull): disk I/O error");
  EXPECT_EQ(db_error_from_engine({SQLITE_IOERR_READ, EIO, "disk I/O error"}).kind(), DbErrorKind::Sql);
  EXPECT_EQ(db_error_from_engine({SQLITE_ERROR, 0, "Query Returned No Rows"}).kind(), DbErrorKind::NotFound);
  const auto locked = db_error_from_engine({SQLITE_BUSY, 0, "database is locked"});
  EXPECT_EQ(locked.kind(), DbErrorKind::Sql);
  EXPECT_EQ(locked.text(), "database is locked");
  EXPECT_TRUE(db_error_is_busy(locked));
  EXPECT_EQ(db_error_from_engine({SQLITE_NOTADB, 0, "file is not a database"}).kind(), DbErrorKind::Sql);
}

TEST(DbErrorFromIo, StorageFullKindBecomesStorageFull) {
  const auto full = db_error_from_io(DbIoError::from_errno(ENOSPC));
  EXPECT_EQ(full.kind(), DbErrorKind::StorageFull);
  EXPECT_EQ(full.text(), "No space left on device (os error 28)");
  EXPECT_TRUE(db_error_is_storage_full(full));
  const auto other = db_error_from_io(DbIoError::from_errno(EACCES));
  EXPECT_EQ(other.kind(), DbErrorKind::Io);
  EXPECT_FALSE(db_error_is_storage_full(other));
}

TEST(DbErrorClassifiers, BusyUniqueAndStorageFull) {
  EXPECT_TRUE(db_error_is_busy(DbError::sql("Database Is Locked")));
  EXPECT_TRUE(db_error_is_busy(DbError::message("resource BUSY")));
  EXPECT_TRUE(db_error_is_busy(DbError::sql("database snapshot is stale")));
  EXPECT_FALSE(db_error_is_busy(DbError::sql("commit dependency was aborted")));

  EXPECT_TRUE(db_error_is_unique_violation(DbError::sql("UNIQUE constraint failed: t.name")));
  EXPECT_TRUE(db_error_is_unique_violation(DbError::sql("unique constraint failed: t.name")));
  EXPECT_TRUE(db_error_is_unique_violation(DbError::message("duplicate key value")));
  EXPECT_TRUE(db_error_is_unique_violation(DbError::sql("constraint failed: index is unique")));
  EXPECT_FALSE(db_error_is_unique_violation(DbError::sql("NOT NULL constraint failed: t.name")));

  EXPECT_TRUE(db_error_is_storage_full(DbError::storage_full("database or disk is full")));
  EXPECT_TRUE(
      db_error_is_storage_full(DbError::file_operation("/x", std::nullopt, "write", DbIoError::from_errno(ENOSPC))));
  EXPECT_FALSE(db_error_is_storage_full(DbError::sql("database or disk is full")));
}

}  // namespace db_error_test
}  // namespace hadrel::db
