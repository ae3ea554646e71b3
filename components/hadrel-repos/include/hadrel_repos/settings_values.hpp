// Settings values (`settings`): one text value per key. The settings document
// keeps each of its parts under a key of its own; components keep single
// values under keys of their own.
//
// Stateless functions over a caller-owned connection. Every call blocks on one
// SQL statement on the calling thread (asynchronous callers run them on the
// blocking pool) and never retries: a busy store comes back as its DbError.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

// The stored value of `key`; absent when the key has no row.
db::DbResult<std::optional<std::string>> get_setting_value(db::DbConnection& conn, std::string_view key);

// With a value: inserts or replaces the key's value (the empty text is a value).
// Without one: deletes the key's row; a key without a row is no error.
db::DbStatus put_setting_value(db::DbConnection& conn, std::string_view key,
                               const std::optional<std::string>& value);

// Reads a text that is exactly one JSON array of strings (white space around
// it only); otherwise the reader's error.
std::expected<std::vector<std::string>, std::string> parse_json_string_list(std::string_view text);

}  // namespace hadrel::repos
