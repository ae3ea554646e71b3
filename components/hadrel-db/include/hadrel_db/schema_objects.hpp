// What a store file's catalogue already holds, read in one query, so that a
// schema step with nothing left to do is recognised without running it: an
// up-to-date file then costs a few catalogue reads instead of every step.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

namespace hadrel::db {

// The names of every table, index, view and trigger of the main schema. Names
// compare without regard to ASCII letter case, as SQL names do.
class SchemaObjects {
 public:
  static DbResult<SchemaObjects> read(DbConnection& conn);

  bool has_object(std::string_view name) const;
  // True when every name is present.
  bool has_objects(const std::vector<std::string>& names) const;

 private:
  std::unordered_set<std::string> objects_;
};

// True when the main schema's table has the column (letter case ignored),
// answered from the schema the connection holds in memory, without preparing
// a statement. False too when the schema cannot be read: the caller's own
// statement on the table then reports why.
bool table_has_column(DbConnection& conn, std::string_view table, std::string_view column);

// The names that a script of "CREATE [UNIQUE] INDEX IF NOT EXISTS <name>" and
// "CREATE TABLE IF NOT EXISTS <name>" statements creates; none when the
// script holds any other CREATE, so that such a script is always run.
std::optional<std::vector<std::string>> names_created_if_missing(std::string_view script);

// True when the script only creates missing objects and all of them exist:
// running it would change nothing.
bool creates_nothing_new(const SchemaObjects& catalogue, std::string_view script);

}  // namespace hadrel::db
