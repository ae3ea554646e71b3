// A strict JSON reader over the bytes of one stdio frame. It produces
// nlohmann::json values and describes the first problem it meets in the usual
// reader style, ending in " at line L column C".
//
// Position convention:
// - an error met once a value has been consumed (invalid type, custom errors,
//   missing field after the closing brace) is placed at the number of bytes
//   consumed on the current line (the 1-based column of the last consumed byte);
// - a syntax error found at a peeked byte is placed at the 1-based column of that
//   byte (at the end of input: the number of bytes on the line, so an empty input
//   gives column 0).
// Lines count line feeds only.
//
// Not thread-safe: one reader per frame, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace hadrel::device_agent {

// Nesting depth at which containers are refused ("recursion limit exceeded").
inline constexpr int kJsonRecursionLimit = 128;

// One description, with or without its place. Errors raised by a visitor (invalid
// type, missing field, custom texts) have no place until the reader fixes it.
struct JsonReadError {
  std::string description;
  std::size_t line = 0;  // 0 = no place yet
  std::size_t column = 0;

  static JsonReadError custom(std::string description) { return JsonReadError{std::move(description), 0, 0}; }
  bool has_position() const noexcept { return line != 0; }
  // "description at line L column C", or the bare description without a place.
  std::string to_string() const;
};

template <class T>
using JsonRead = std::expected<T, JsonReadError>;

// A number as the reader classifies it: integers that fit u64 (non-negative) or
// i64 (negative) are integers; everything else (fraction, exponent, too large) is
// floating point.
using JsonNumber = std::variant<std::uint64_t, std::int64_t, double>;

class FrameJsonReader {
 public:
  explicit FrameJsonReader(std::string_view text) noexcept : text_(text) {}

  // --- cursor ---
  // Skips JSON white space (space, \t, \n, \r) and returns the next byte, if any.
  std::optional<char> peek_after_whitespace() noexcept;
  std::optional<char> peek() const noexcept;
  void eat() noexcept { ++index_; }
  std::size_t offset() const noexcept { return index_; }

  // --- errors ---
  // Placed at the bytes consumed so far.
  JsonReadError error_here(std::string description) const;
  // Placed at the next (peeked) byte.
  JsonReadError peek_error(std::string description) const;
  // Gives a visitor error without a place the consumed position.
  JsonReadError fix_position(JsonReadError error) const;

  // --- whole values ---
  // A generic value : objects keep the last
  // of duplicate keys; containers count against the recursion limit.
  JsonRead<nlohmann::json> read_value();
  // Reads a value by the same rules and with the same errors as read_value(),
  // building nothing: a large value costs time in proportion to its text only.
  JsonRead<void> check_value();
  // Skips one value, checking its syntax only : no depth
  // limit, iterative, escapes are not checked for surrogate pairing.
  JsonRead<void> skip_value();
  // After the top-level value: only white space may follow ("trailing characters").
  JsonRead<void> end_of_input();

  // --- typed reads used by record decoders ---
  // A string where `expected` describes what the caller wanted ("a string").
  JsonRead<std::string> read_string(std::string_view expected);
  // The body of a string whose opening quote was already eaten.
  JsonRead<std::string> read_string_body();
  // A number; the sign, when negative, is read here too (peek must be '-' or a digit).
  JsonRead<JsonNumber> read_number();
  // When the next value is not of the wanted type: consume scalars and describe
  // them ("invalid type: integer `5`, expected a string"), with the place fixed.
  JsonReadError invalid_type_at_peek(std::string_view expected);

  // --- containers  ---
  // Counts one nesting level; a peek error when the limit is reached. The caller
  // eats the bracket itself.
  JsonRead<void> enter_container();
  void leave_container() noexcept { ++remaining_depth_; }
  // True when another element follows (its first byte is peeked, not eaten);
  // `first` is cleared after the first call.
  JsonRead<bool> next_element(bool& first);
  // Another key follows: reads and returns it (the colon is not read). The view
  // holds until the next read: it points into the frame, or into the reader
  // when the key had escapes.
  JsonRead<std::optional<std::string_view>> next_key(bool& first);
  JsonRead<void> object_colon();
  // Closing of an array or object after the visitor is done.
  JsonRead<void> end_array();
  JsonRead<void> end_object();

 private:
  struct Position {
    std::size_t line;
    std::size_t column;
  };
  Position position_of(std::size_t index) const noexcept;
  JsonRead<void> read_value_into(nlohmann::json* out);  // builds into `out` unless null
  JsonRead<void> read_ident(std::string_view rest);
  JsonRead<void> skip_string_body();
  JsonRead<void> read_escape(std::string& out);
  // The body of a string without escapes, where it stands, its closing quote
  // eaten; none, with nothing consumed, when it holds an escape, a control
  // character or is not closed.
  std::optional<std::string_view> plain_string_body() noexcept;

  std::string_view text_;
  std::size_t index_ = 0;
  std::string key_scratch_;  // the last key that had escapes
  int remaining_depth_ = kJsonRecursionLimit;
};

// Parses a whole frame as one generic JSON value (white space around it allowed).
JsonRead<nlohmann::json> parse_frame_json(std::string_view text);

// The wording for a value: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
// With `with_value` false the value itself is left out ("integer", "string"),
// for fields whose content must never reach an error text.
std::string describe_json_unexpected(const nlohmann::json& value, bool with_value = true);
std::string describe_number_unexpected(const JsonNumber& number);
// "invalid type: <unexpected>, expected <expected>".
std::string invalid_type_text(std::string_view unexpected, std::string_view expected);
// A double written the way the reader's messages do (shortest round trip, ".0"
// for integral values, exponent form outside 1e-5..1e16): 1.5, 10.0, 1e16.
std::string format_float_for_message(double value);
// A text quoted with escapes: "a\"b".
std::string debug_quote(std::string_view text);

}  // namespace hadrel::device_agent
