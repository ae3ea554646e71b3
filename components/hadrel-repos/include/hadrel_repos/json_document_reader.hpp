// Reading the JSON documents kept in TEXT columns and received in requests:
// the reader's error, its boxing into a database conversion error, and a
// parsed text that remembers which object keys were given more than once (the
// plain parser keeps only the last, so a repeated field would pass unseen).
//
// Plain values; a JsonDocument is move-only and thread-compatible.
#pragma once

#include <hadrel_db/db_error.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace hadrel::repos {

// Why a document did not read, worded as the JSON reader words it
// ("missing field `id`", "duplicate field `resume`", "invalid type: null,
// expected a boolean", "unknown variant `web`, expected `news` or `docs`").
struct JsonReadError {
  std::string message;

  bool operator==(const JsonReadError&) const = default;
};

template <class T>
using JsonReadResult = std::expected<T, JsonReadError>;

// The Conversion kind of DbError carrying the reader's error: its text reads
// "conversion failure: " followed by the message.
db::DbError box_repo_error_source(const JsonReadError& error);

class JsonDocument {
 public:
  // Exactly one JSON value with only white space around it. Repeated keys are
  // kept (the last value wins) and remembered per object.
  static JsonReadResult<JsonDocument> parse(std::string_view text);
  // A value parsed elsewhere: it holds each key once.
  static JsonDocument from_value(nlohmann::json value);

  JsonDocument(JsonDocument&&) noexcept = default;
  JsonDocument& operator=(JsonDocument&&) noexcept = default;
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  const nlohmann::json& root() const noexcept { return root_; }
  // True when `object` (a value inside this document) was given `key` twice.
  bool is_repeated(const nlohmann::json& object, std::string_view key) const;

 private:
  JsonDocument() = default;

  nlohmann::json root_;
  // Keyed by the address of each object's member map, which stays put while
  // the tree is moved as a whole; the tree is never copied.
  std::map<const void*, std::set<std::string, std::less<>>> repeated_keys_;
};

}  // namespace hadrel::repos
