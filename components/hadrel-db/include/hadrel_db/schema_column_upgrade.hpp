// Steps shared by the schema groups that upgrade a file in place: adding the
// columns a table lacks, and running a CREATE … IF NOT EXISTS script as one unit.
#pragma once

#include <initializer_list>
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

// The same for several tables' lists, in order; the first failure ends the call.
DbResult<void> add_missing_columns(DbConnection& conn,
                                   std::initializer_list<std::span<const std::string_view>> tables);

// Runs the script under a savepoint: all of it takes effect or none of it.
DbResult<void> run_schema_script(DbConnection& conn, std::string_view script);

// Joins the DDL lists in order and runs them as one script under a savepoint.
DbResult<void> run_schema_scripts(DbConnection& conn,
                                  std::initializer_list<std::span<const std::string_view>> ddl_lists);

// Runs each statement by itself, in order; the first failure ends the call.
DbResult<void> execute_schema_statements(DbConnection& conn, std::span<const std::string_view> statements);

}  // namespace hadrel::db
