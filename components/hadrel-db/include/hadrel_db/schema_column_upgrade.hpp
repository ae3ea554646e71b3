// Steps shared by the schema groups that upgrade a file in place: adding the
// columns a table lacks, and running a CREATE … IF NOT EXISTS script as one unit.
#pragma once

#include <span>
#include <string_view>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

namespace hadrel::db {

// Each statement must read "ALTER TABLE <table> ADD COLUMN <column> ...". It
// runs only when the table lacks the column; a duplicate-column or
// "already exists" failure (another connection added it meanwhile) counts as
// done. Any other failure, a missing table included, ends the call. Each
// statement commits by itself, so a failure keeps the columns added before it.
DbResult<void> add_missing_columns(DbConnection& conn, std::span<const std::string_view> statements);

// Runs the script under a savepoint: all of it takes effect or none of it.
DbResult<void> run_schema_script(DbConnection& conn, std::string_view script);

}  // namespace hadrel::db
