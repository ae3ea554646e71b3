// Building blocks of the document readers of this library: typed value
// readers and the struct reader (object or array form) shared by run hints,
// plan documents, workflow references and the message columns. They throw
// ReadFailure; `read_guarded` turns that into a JsonReadError at the public
// boundary, so no exception leaves the library. The wording, the primitive
// readers, the struct walk and the compact writer are those of document_json;
// this is the throwing layer over them. Internal header.
#pragma once

#include <hadrel_repos/json_document_reader.hpp>

#include "document_json.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace hadrel::repos::json_reading {

using Json = nlohmann::json;

// Thrown by the readers below; never crosses the library's public functions.
struct ReadFailure {
  std::string message;
};

[[noreturn]] void fail(std::string message);
// "invalid type: <what the value is>, expected <expected>"
[[noreturn]] void fail_type(const Json& value, std::string_view expected);
// How the reader names a value it did not expect: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_text(const Json& value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_one_of(std::span<const std::string_view> words);

std::string read_string(const Json& value);
std::optional<std::string> read_optional_string(const Json& value);  // null is absent
bool read_bool(const Json& value);
std::optional<bool> read_optional_bool(const Json& value);  // null is absent
std::uint32_t read_u32(const Json& value);
std::optional<std::uint32_t> read_optional_u32(const Json& value);  // null is absent
std::int64_t read_i64(const Json& value);
std::vector<std::string> read_string_list(const Json& value);
// Any JSON object; its members as they are.
std::map<std::string, Json> read_json_object(const Json& value);
// Any JSON array; its elements as they are.
std::vector<Json> read_json_array(const Json& value);

template <class ReadElement>
auto read_list(const Json& value, ReadElement&& read_element) {
  using Element = std::remove_cvref_t<std::invoke_result_t<ReadElement&, const Json&>>;
  if (!value.is_array()) fail_type(value, "a sequence");
  std::vector<Element> out;
  out.reserve(value.size());
  for (const auto& element : value) out.push_back(read_element(element));
  return out;
}

// An enumeration word: a string holding one of `words`, or an object with
// exactly one member named by a word whose value is null. `aliases` map
// further accepted spellings onto a word's index. Returns the word's index.
struct WordAlias {
  std::string_view word;
  std::size_t index;
};
std::size_t read_word(const Json& value, std::span<const std::string_view> words,
                      std::span<const WordAlias> aliases = {});

template <class E, std::size_t N>
E read_enum(const Json& value, const std::array<std::string_view, N>& words, std::span<const WordAlias> aliases = {}) {
  return static_cast<E>(read_word(value, words, aliases));
}

template <class E, std::size_t N>
std::optional<E> read_optional_enum(const Json& value, const std::array<std::string_view, N>& words) {
  if (value.is_null()) return std::nullopt;
  return read_enum<E>(value, words);
}

struct FieldSpec {
  std::string_view key;
  bool required = false;
};

enum class UnknownKeys { skip, refuse };

// Reads a struct given as an object (keys in any order; a repeated declared
// key, a missing required key and, with UnknownKeys::refuse, an undeclared
// key fail) or as an array of its values in declared order (too many values,
// or too few to reach every required one, fail). Calls fill(index, value)
// for each field given.
void read_struct_fields(const JsonDocument& doc, const Json& value, std::string_view struct_name,
                        std::span<const FieldSpec> fields, UnknownKeys unknown,
                        const std::function<void(std::size_t, const Json&)>& fill);

// Runs a reader, turning ReadFailure and nlohmann errors into JsonReadError.
template <class F>
auto read_guarded(F&& read) -> JsonReadResult<std::remove_cvref_t<std::invoke_result_t<F&>>> {
  try {
    return read();
  } catch (const ReadFailure& failure) {
    return std::unexpected(JsonReadError{failure.message});
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(JsonReadError{error.what()});
  }
}

// Parses `text` and reads its root with `read(doc, root)`.
template <class F>
auto read_text_document(std::string_view text, F&& read)
    -> JsonReadResult<std::remove_cvref_t<std::invoke_result_t<F&, const JsonDocument&, const Json&>>> {
  auto doc = JsonDocument::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read_guarded([&] { return read(*doc, doc->root()); });
}

// Reads a value parsed elsewhere (each key given once) with `read(doc, root)`.
template <class F>
auto read_value_document(const Json& value, F&& read)
    -> JsonReadResult<std::remove_cvref_t<std::invoke_result_t<F&, const JsonDocument&, const Json&>>> {
  const JsonDocument doc = JsonDocument::from_value(value);
  return read_guarded([&] { return read(doc, doc.root()); });
}

// Compact text of a written document; text that is not valid UTF-8 is
// replaced by U+FFFD rather than failing.
using document_json::dump_compact;
// A plain value as an ordered one (members stay in ascending key order).
nlohmann::ordered_json to_ordered(const Json& value);

}  // namespace hadrel::repos::json_reading
