// Shared machinery of the JSON documents of this library: a text parser that
// keeps repeated object keys (so readers can refuse them), strict value readers
// with the reader-error texts, the record reader driven by a table of fields,
// and the compact writer. The throwing readers of json_document_reading.hpp are
// a thin layer over the same core (namespace `generic`, for either JSON flavour).
// Internal to this library. Pure functions; thread-safe.
#pragma once

#include <hadrel_db/db_error.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// How a value the reader did not expect is named: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_value(const Json& value);
std::string describe_value(const nlohmann::json& value);
// "invalid type: <what v is>, expected <expected>".
ReadError invalid_type(const Json& value, std::string_view expected);
ReadError invalid_type(const nlohmann::json& value, std::string_view expected);
// "invalid value: integer `<n>`, expected <expected>".
ReadError invalid_integer(std::int64_t value, std::string_view expected);
ReadError invalid_integer(std::uint64_t value, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError invalid_length(std::size_t length, std::string_view expected);
// "<expected> with <count> elements", the expectation of a short array form.
std::string fmt_record_length(std::string_view expected, std::size_t count);

// The primitive readers, for either JSON flavour; the plain-named readers
// below and the throwing ones of json_reading are built on these.
namespace generic {

template <class J>
Read<bool> read_bool(const J& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.template get<bool>();
}

template <class J>
Read<std::string> read_string(const J& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.template get<std::string>();
}

// null gives absent.
template <class J>
Read<std::optional<std::string>> read_opt_string(const J& value) {
  if (value.is_null()) return std::optional<std::string>{};
  auto text = read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>{std::move(*text)};
}

// A non-negative integer no larger than `max`; `type_name` is "u8", "u32" or "u64".
template <class J>
Read<std::uint64_t> read_unsigned(const J& value, std::uint64_t max, std::string_view type_name) {
  // Values built in code hold non-negative integers as signed ones.
  const bool non_negative =
      value.is_number_unsigned() || (value.is_number_integer() && value.template get<std::int64_t>() >= 0);
  if (non_negative) {
    const auto n = value.template get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_integer(n, type_name));
    return n;
  }
  if (value.is_number_integer()) return std::unexpected(invalid_integer(value.template get<std::int64_t>(), type_name));
  return std::unexpected(invalid_type(value, type_name));
}

template <class J>
Read<std::int64_t> read_i64(const J& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.template get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_integer(n, "i64"));
    }
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return std::unexpected(invalid_type(value, "i64"));
}

template <class J>
Read<std::vector<std::string>> read_string_list(const J& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const J& item : value) {
    auto text = read_string(item);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// Where a field's value was found.
enum class FieldForm { object_member, array_element };

// The walk of both record readers, over a table of fields each with `key` and
// `required`. An object: keys in any order, `on_undeclared(key, value)` for
// keys not declared, `is_repeat(key, seen_before)` says whether a declared key
// was given twice (an error), a missing required key is an error naming the
// first one in declared order. An array: the values in declared order; too many
// is an error (worded with `too_long_expected` when given, else like too few).
// `read_member(index, value, form)` reads one field; its error ends the walk.
template <class J, class F, class IsRepeat, class OnUndeclared, class ReadMember>
std::optional<ReadError> read_fields(const J& value, std::string_view expected, std::span<const F> fields,
                                     std::optional<std::string_view> too_long_expected, IsRepeat&& is_repeat,
                                     OnUndeclared&& on_undeclared, ReadMember&& read_member) {
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) {
          index = i;
          break;
        }
      }
      if (index == fields.size()) {
        if (auto error = on_undeclared(key, it.value())) return error;
        continue;
      }
      // A repeated key makes the whole object unreadable: there is no telling
      // which of the values was meant.
      if (is_repeat(key, static_cast<bool>(seen[index]))) return duplicate_field(key);
      seen[index] = true;
      if (auto error = read_member(index, it.value(), FieldForm::object_member)) return error;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return missing_field(fields[i].key);
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    const std::string with_count = fmt_record_length(expected, fields.size());
    if (value.size() > fields.size()) return invalid_length(value.size(), too_long_expected.value_or(with_count));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.size()) {
        if (fields[i].required) return invalid_length(value.size(), with_count);
        continue;
      }
      if (auto error = read_member(i, value[i], FieldForm::array_element)) return error;
    }
    return std::nullopt;
  }
  return invalid_type(value, expected);
}

}  // namespace generic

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
  return generic::read_fields(
      value, expected, fields, std::nullopt, [](const std::string&, bool seen_before) { return seen_before; },
      [&](const std::string& key, const Json& member) -> std::optional<ReadError> {
        if (options.on_undeclared) options.on_undeclared(key, member);
        return std::nullopt;
      },
      [&](std::size_t index, const Json& member, generic::FieldForm form) -> std::optional<ReadError> {
        auto error = fields[index].read(member, out);
        if (error && form == generic::FieldForm::object_member && options.fell_back) {
          options.fell_back->emplace_back(fields[index].key);
          return std::nullopt;
        }
        return error;
      });
}

}  // namespace hadrel::repos::document_json
