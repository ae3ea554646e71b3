// Shared machinery of the stored JSON documents: a text parser that keeps
// repeated object keys (so readers can refuse them), strict value readers with
// the reader-error texts, the record reader driven by a table of fields, and
// the compact writer. Internal to this library. Pure functions; thread-safe.
#pragma once

#include <hadrel_db/db_error.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::repos::document_json {

using Json = nlohmann::ordered_json;
// A reader error: the text that follows "conversion failure: ".
using ReadError = std::string;
template <class T>
using Read = std::expected<T, ReadError>;

// One JSON value with white space only around it. A key repeated inside an
// object is kept as a second member, in order.
Read<Json> parse_text(std::string_view text);

// "invalid type: <what v is>, expected <expected>".
ReadError invalid_type(const Json& value, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError invalid_length(std::size_t length, std::string_view expected);
// "<expected> with <count> elements", the expectation of a short array form.
std::string fmt_record_length(std::string_view expected, std::size_t count);

Read<bool> read_bool(const Json& value);
Read<std::string> read_string(const Json& value);
// null gives absent.
Read<std::optional<std::string>> read_opt_string(const Json& value);
// A non-negative integer no larger than `max`; `type_name` is "u8", "u32" or "u64".
Read<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view type_name);
Read<std::uint64_t> read_u64(const Json& value);
Read<std::uint32_t> read_u32(const Json& value);
// Any JSON number.
Read<double> read_f64(const Json& value);
Read<std::vector<std::string>> read_string_list(const Json& value);
// An object of strings; a repeated key keeps the later value.
Read<std::map<std::string, std::string>> read_string_map(const Json& value);

// Compact text (no white space); invalid UTF-8 is replaced rather than failing.
std::string dump_compact(const Json& value);

// The conversion kind of DbError carrying a reader or writer error.
db::DbError conversion_error(std::string_view text);

// Members of an object value in order, repeated keys included.
inline const Json::object_t& members(const Json& object) { return object.get_ref<const Json::object_t&>(); }

// One declared key of a record. `read` stores the value into the record only
// when it reads; on failure the record keeps what it had.
template <class R>
struct Field {
  std::string_view key;
  std::function<std::optional<ReadError>(const Json&, R&)> read;
  bool required = false;
};

template <class R, class T, class Reader>
Field<R> field(std::string_view key, T R::*member, Reader reader, bool required = false) {
  return Field<R>{key,
                  [member, reader](const Json& value, R& record) -> std::optional<ReadError> {
                    auto read = reader(value);
                    if (!read) return std::move(read.error());
                    record.*member = std::move(*read);
                    return std::nullopt;
                  },
                  required};
}

// How a record reader treats a declared key whose value does not read.
struct RecordReadOptions {
  // Called for every member whose key is not declared (e.g. to retain it).
  std::function<void(const std::string&, const Json&)> on_undeclared;
  // When set, a declared key whose value does not read keeps its default and
  // its name is added here, instead of failing the record.
  std::vector<std::string>* fell_back = nullptr;
};

// Reads an object (keys in any order, undeclared keys skipped, a declared key
// repeated is an error, missing keys keep the record's defaults, a missing
// required key is an error naming the first one in declared order) or an array
// of the values in declared order. `expected` names the record ("struct X").
template <class R>
std::optional<ReadError> read_record(const Json& value, std::string_view expected, std::span<const Field<R>> fields,
                                     R& out, const RecordReadOptions& options = {}) {
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : members(value)) {
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) {
          index = i;
          break;
        }
      }
      if (index == fields.size()) {
        if (options.on_undeclared) options.on_undeclared(key, member);
        continue;
      }
      // A repeated key makes the whole object unreadable, in per-key reading
      // too: there is no telling which of the values was meant.
      if (seen[index]) return duplicate_field(key);
      seen[index] = true;
      if (auto error = fields[index].read(member, out)) {
        if (options.fell_back) {
          options.fell_back->push_back(key);
          continue;
        }
        return error;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return missing_field(fields[i].key);
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    const std::string with_count = fmt_record_length(expected, fields.size());
    if (value.size() > fields.size()) return invalid_length(value.size(), with_count);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.size()) {
        if (fields[i].required) return invalid_length(value.size(), with_count);
        continue;
      }
      if (auto error = fields[i].read(value[i], out)) return error;
    }
    return std::nullopt;
  }
  return invalid_type(value, expected);
}

}  // namespace hadrel::repos::document_json
