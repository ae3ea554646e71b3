#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <device_agent/frame_json_reader.hpp>
#include <hadrel_util/text.hpp>
#include <limits>
#include <vector>

namespace hadrel::device_agent {
namespace {
namespace frame_json_impl {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";

bool is_json_space(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Decimal magnitude (exponent of the leading digit) of a JSON number text, used
// to tell an overflow from an underflow when conversion reports out of range.
long long leading_digit_exponent(std::string_view number) {
  std::size_t i = 0;
  if (i < number.size() && number[i] == '-') ++i;
  long long int_digits = 0;
  bool seen_nonzero = false;
  long long fraction_zeros = 0;
  while (i < number.size() && is_digit(number[i])) {
    if (number[i] != '0' || seen_nonzero) {
      seen_nonzero = true;
      ++int_digits;
    }
    ++i;
  }
  if (i < number.size() && number[i] == '.') {
    ++i;
    while (!seen_nonzero && i < number.size() && number[i] == '0') ++fraction_zeros, ++i;
    while (i < number.size() && is_digit(number[i])) ++i;
  }
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    while (i < number.size() && is_digit(number[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  return (int_digits > 0 ? int_digits - 1 : -(fraction_zeros + 1)) + exponent;
}

}  // namespace frame_json_impl
}  // namespace

namespace fj = frame_json_impl;
std::string JsonReadError::to_string() const {
  if (!has_position()) return description;
  return fmt::format("{} at line {} column {}", description, line, column);
}

std::optional<char> FrameJsonReader::peek_after_whitespace() noexcept {
  while (index_ < text_.size() && fj::is_json_space(text_[index_])) ++index_;
  return peek();
}

std::optional<char> FrameJsonReader::peek() const noexcept {
  if (index_ >= text_.size()) return std::nullopt;
  return text_[index_];
}

FrameJsonReader::Position FrameJsonReader::position_of(std::size_t index) const noexcept {
  const std::string_view before = text_.substr(0, index);
  const auto last_lf = before.rfind('\n');
  const std::size_t start_of_line = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  const auto lines = static_cast<std::size_t>(
      std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
  return Position{1 + lines, index - start_of_line};
}

JsonReadError FrameJsonReader::error_here(std::string description) const {
  const auto pos = position_of(index_);
  return JsonReadError{std::move(description), pos.line, pos.column};
}

JsonReadError FrameJsonReader::peek_error(std::string description) const {
  const auto pos = position_of(std::min(text_.size(), index_ + 1));
  return JsonReadError{std::move(description), pos.line, pos.column};
}

JsonReadError FrameJsonReader::fix_position(JsonReadError error) const {
  if (error.has_position()) return error;
  return error_here(std::move(error.description));
}

JsonRead<void> FrameJsonReader::read_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error_here(std::string(fj::kEofValue)));
    const char next = text_[index_++];
    if (next != expected) return std::unexpected(error_here("expected ident"));
  }
  return {};
}

JsonRead<JsonNumber> FrameJsonReader::read_number() {
  const std::size_t start = index_;
  bool positive = true;
  if (peek() == '-') {
    eat();
    positive = false;
  }
  if (index_ >= text_.size()) return std::unexpected(error_here(std::string(fj::kEofValue)));
  const char first = text_[index_++];
  std::uint64_t significand = 0;
  bool is_float = false;
  if (first == '0') {
    if (auto p = peek(); p && fj::is_digit(*p)) return std::unexpected(peek_error(std::string(fj::kInvalidNumber)));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (auto p = peek()) {
      if (!fj::is_digit(*p)) break;
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) is_float = true;
      if (!is_float) significand = significand * 10 + digit;
      eat();
    }
  } else {
    return std::unexpected(error_here(std::string(fj::kInvalidNumber)));
  }
  if (peek() == '.') {
    eat();
    std::size_t digits = 0;
    while (auto p = peek()) {
      if (!fj::is_digit(*p)) break;
      eat();
      ++digits;
    }
    if (digits == 0) {
      if (peek()) return std::unexpected(peek_error(std::string(fj::kInvalidNumber)));
      return std::unexpected(peek_error(std::string(fj::kEofValue)));
    }
    is_float = true;
  }
  if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
    eat();
    if (auto sign = peek(); sign && (*sign == '+' || *sign == '-')) eat();
    if (index_ >= text_.size()) return std::unexpected(error_here(std::string(fj::kEofValue)));
    if (!fj::is_digit(text_[index_++])) return std::unexpected(error_here(std::string(fj::kInvalidNumber)));
    while (auto d = peek()) {
      if (!fj::is_digit(*d)) break;
      eat();
    }
    is_float = true;
  }
  if (!is_float) {
    if (positive) return JsonNumber{significand};
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (significand == kMinMagnitude) return JsonNumber{std::numeric_limits<std::int64_t>::min()};
    if (significand < kMinMagnitude) return JsonNumber{-static_cast<std::int64_t>(significand)};
  }
  const std::string_view literal = text_.substr(start, index_ - start);
  double value = 0;
  const auto ec = std::from_chars(literal.data(), literal.data() + literal.size(), value).ec;
  if (ec == std::errc::result_out_of_range) {
    if (fj::leading_digit_exponent(literal) >= 0) return std::unexpected(error_here("number out of range"));
    value = positive ? 0.0 : -0.0;
  } else if (ec != std::errc() || std::isinf(value)) {
    return std::unexpected(error_here("number out of range"));
  }
  return JsonNumber{value};
}

JsonRead<void> FrameJsonReader::read_escape(std::string& out) {
  if (index_ >= text_.size()) return std::unexpected(error_here(std::string(fj::kEofString)));
  const char c = text_[index_++];
  switch (c) {
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error_here(std::string(fj::kInvalidEscape)));
  }
  auto hex4 = [this]() -> JsonRead<char32_t> {
    if (index_ + 4 > text_.size()) {
      index_ = text_.size();
      return std::unexpected(error_here(std::string(fj::kEofString)));
    }
    char32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = fj::hex_value(text_[index_++]);
      if (v < 0) return std::unexpected(error_here(std::string(fj::kInvalidEscape)));
      n = (n << 4) | static_cast<char32_t>(v);
    }
    return n;
  };
  auto n1 = hex4();
  if (!n1) return std::unexpected(std::move(n1.error()));
  if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
  if (*n1 >= 0xD800 && *n1 <= 0xDBFF) {
    if (index_ >= text_.size()) return std::unexpected(error_here(std::string(fj::kEofString)));
    if (text_[index_] != '\\') return std::unexpected(error_here("unexpected end of hex escape"));
    ++index_;
    if (index_ >= text_.size()) return std::unexpected(error_here(std::string(fj::kEofString)));
    if (text_[index_] != 'u') return std::unexpected(error_here("unexpected end of hex escape"));
    ++index_;
    auto n2 = hex4();
    if (!n2) return std::unexpected(std::move(n2.error()));
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
    hadrel::util::append_utf8(out, (((*n1 - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
    return {};
  }
  hadrel::util::append_utf8(out, *n1);
  return {};
}

std::optional<std::string_view> FrameJsonReader::plain_string_body() noexcept {
  std::size_t end = index_;
  while (end < text_.size()) {
    const auto b = static_cast<unsigned char>(text_[end]);
    if (b == '"' || b == '\\' || b < 0x20) break;
    ++end;
  }
  if (end >= text_.size() || text_[end] != '"') return std::nullopt;
  const auto body = text_.substr(index_, end - index_);
  index_ = end + 1;
  return body;
}

JsonRead<std::string> FrameJsonReader::read_string_body() {
  if (const auto plain = plain_string_body()) {
    if (!hadrel::util::is_valid_utf8(*plain)) return std::unexpected(error_here("invalid unicode code point"));
    return std::string(*plain);
  }
  std::string out;
  for (;;) {
    const std::size_t run_start = index_;
    while (index_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[index_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++index_;
    }
    out.append(text_.substr(run_start, index_ - run_start));
    if (index_ >= text_.size()) return std::unexpected(error_here(std::string(fj::kEofString)));
    const char c = text_[index_++];
    if (c == '"') {
      if (!hadrel::util::is_valid_utf8(out)) return std::unexpected(error_here("invalid unicode code point"));
      return out;
    }
    if (c == '\\') {
      if (auto escaped = read_escape(out); !escaped) return std::unexpected(std::move(escaped.error()));
      continue;
    }
    return std::unexpected(error_here(std::string(fj::kControlCharacter)));
  }
}

JsonRead<void> FrameJsonReader::skip_string_body() {
  for (;;) {
    while (index_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[index_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++index_;
    }
    if (index_ >= text_.size()) return std::unexpected(error_here(std::string(fj::kEofString)));
    const char c = text_[index_++];
    if (c == '"') return {};
    if (c != '\\') return std::unexpected(error_here(std::string(fj::kControlCharacter)));
    if (index_ >= text_.size()) return std::unexpected(error_here(std::string(fj::kEofString)));
    switch (text_[index_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        // The code point is not checked here: an ignored value only needs its syntax.
        if (index_ + 4 > text_.size()) {
          index_ = text_.size();
          return std::unexpected(error_here(std::string(fj::kEofString)));
        }
        for (int k = 0; k < 4; ++k) {
          if (fj::hex_value(text_[index_++]) < 0) return std::unexpected(error_here(std::string(fj::kInvalidEscape)));
        }
        break;
      default:
        return std::unexpected(error_here(std::string(fj::kInvalidEscape)));
    }
  }
}

JsonRead<void> FrameJsonReader::enter_container() {
  if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

JsonRead<bool> FrameJsonReader::next_element(bool& first) {
  auto p = peek_after_whitespace();
  if (!p) return std::unexpected(peek_error(std::string(fj::kEofList)));
  if (*p == ']') return false;
  if (*p == ',' && !first) {
    eat();
    p = peek_after_whitespace();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `]`"));
  }
  if (!p) return std::unexpected(peek_error(std::string(fj::kEofValue)));
  if (*p == ']') return std::unexpected(peek_error(std::string(fj::kTrailingComma)));
  return true;
}

JsonRead<std::optional<std::string_view>> FrameJsonReader::next_key(bool& first) {
  auto p = peek_after_whitespace();
  if (!p) return std::unexpected(peek_error(std::string(fj::kEofObject)));
  if (*p == '}') return std::optional<std::string_view>{};
  if (*p == ',' && !first) {
    eat();
    p = peek_after_whitespace();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  if (!p) return std::unexpected(peek_error(std::string(fj::kEofValue)));
  if (*p == '"') {
    eat();
    if (const auto plain = plain_string_body()) {
      if (!hadrel::util::is_valid_utf8(*plain)) return std::unexpected(error_here("invalid unicode code point"));
      return std::optional<std::string_view>{*plain};
    }
    auto key = read_string_body();
    if (!key) return std::unexpected(std::move(key.error()));
    key_scratch_ = std::move(*key);
    return std::optional<std::string_view>{key_scratch_};
  }
  if (*p == '}') return std::unexpected(peek_error(std::string(fj::kTrailingComma)));
  return std::unexpected(peek_error("key must be a string"));
}

JsonRead<void> FrameJsonReader::object_colon() {
  const auto p = peek_after_whitespace();
  if (!p) return std::unexpected(peek_error(std::string(fj::kEofObject)));
  if (*p != ':') return std::unexpected(peek_error("expected `:`"));
  eat();
  return {};
}

JsonRead<void> FrameJsonReader::end_array() {
  const auto p = peek_after_whitespace();
  if (!p) return std::unexpected(peek_error(std::string(fj::kEofList)));
  if (*p == ']') {
    eat();
    return {};
  }
  if (*p == ',') {
    eat();
    if (peek_after_whitespace() == ']') return std::unexpected(peek_error(std::string(fj::kTrailingComma)));
  }
  return std::unexpected(peek_error(std::string(fj::kTrailingCharacters)));
}

JsonRead<void> FrameJsonReader::end_object() {
  const auto p = peek_after_whitespace();
  if (!p) return std::unexpected(peek_error(std::string(fj::kEofObject)));
  if (*p == '}') {
    eat();
    return {};
  }
  if (*p == ',') return std::unexpected(peek_error(std::string(fj::kTrailingComma)));
  return std::unexpected(peek_error(std::string(fj::kTrailingCharacters)));
}

JsonRead<void> FrameJsonReader::end_of_input() {
  if (peek_after_whitespace()) return std::unexpected(peek_error(std::string(fj::kTrailingCharacters)));
  return {};
}

JsonRead<nlohmann::json> FrameJsonReader::read_value() {
  nlohmann::json value;
  if (auto ok = read_value_into(&value); !ok) return std::unexpected(std::move(ok.error()));
  return value;
}

JsonRead<void> FrameJsonReader::check_value() { return read_value_into(nullptr); }

JsonRead<void> FrameJsonReader::read_value_into(nlohmann::json* out) {
  const auto p = peek_after_whitespace();
  if (!p) return std::unexpected(peek_error(std::string(fj::kEofValue)));
  switch (*p) {
    case 'n':
      eat();
      if (auto ok = read_ident("ull"); !ok) return ok;
      if (out) *out = nullptr;
      return {};
    case 't':
      eat();
      if (auto ok = read_ident("rue"); !ok) return ok;
      if (out) *out = true;
      return {};
    case 'f':
      eat();
      if (auto ok = read_ident("alse"); !ok) return ok;
      if (out) *out = false;
      return {};
    case '"': {
      eat();
      auto text = read_string_body();
      if (!text) return std::unexpected(std::move(text.error()));
      if (out) *out = std::move(*text);
      return {};
    }
    case '[': {
      if (auto ok = enter_container(); !ok) return ok;
      eat();
      if (out) *out = nlohmann::json::array();
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (!out) {
          if (auto ok = read_value_into(nullptr); !ok) return ok;
          continue;
        }
        nlohmann::json element;
        if (auto ok = read_value_into(&element); !ok) return ok;
        out->push_back(std::move(element));
      }
      if (auto ok = end_array(); !ok) return ok;
      leave_container();
      return {};
    }
    case '{': {
      if (auto ok = enter_container(); !ok) return ok;
      eat();
      if (out) *out = nlohmann::json::object();
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (auto ok = object_colon(); !ok) return ok;
        if (!out) {
          if (auto ok = read_value_into(nullptr); !ok) return ok;
          continue;
        }
        nlohmann::json member;
        if (auto ok = read_value_into(&member); !ok) return ok;
        (*out)[std::move(**key)] = std::move(member);  // the last of duplicate keys wins
      }
      if (auto ok = end_object(); !ok) return ok;
      leave_container();
      return {};
    }
    default:
      break;
  }
  if (*p == '-' || fj::is_digit(*p)) {
    auto number = read_number();
    if (!number) return std::unexpected(std::move(number.error()));
    if (out) *out = std::visit([](auto n) { return nlohmann::json(n); }, *number);
    return {};
  }
  return std::unexpected(peek_error("expected value"));
}

JsonRead<void> FrameJsonReader::skip_value() {
  // Skipping a value: an explicit stack of open containers, so a frame
  // of millions of brackets cannot exhaust the C++ stack.
  std::vector<char> open;
  for (;;) {
    const auto p = peek_after_whitespace();
    if (!p) return std::unexpected(peek_error(std::string(fj::kEofValue)));
    char frame = 0;
    switch (*p) {
      case 'n':
        eat();
        if (auto ok = read_ident("ull"); !ok) return ok;
        break;
      case 't':
        eat();
        if (auto ok = read_ident("rue"); !ok) return ok;
        break;
      case 'f':
        eat();
        if (auto ok = read_ident("alse"); !ok) return ok;
        break;
      case '"':
        eat();
        if (auto ok = skip_string_body(); !ok) return ok;
        break;
      case '[':
      case '{':
        frame = *p;
        eat();
        break;
      default:
        if (*p == '-' || fj::is_digit(*p)) {
          // Out of range does not matter for a value that is thrown away.
          if (auto number = read_number(); !number && number.error().description != "number out of range") {
            return std::unexpected(std::move(number.error()));
          }
          break;
        }
        return std::unexpected(peek_error("expected value"));
    }

    bool accept_comma;
    if (frame != 0) {
      accept_comma = false;
    } else {
      if (open.empty()) return {};
      frame = open.back();
      open.pop_back();
      accept_comma = true;
    }

    // Close as many containers as end here, or move to the next member.
    for (;;) {
      const auto q = peek_after_whitespace();
      if (!q) return std::unexpected(peek_error(std::string(frame == '[' ? fj::kEofList : fj::kEofObject)));
      if (*q == ',' && accept_comma) {
        eat();
        break;
      }
      const bool closes = (*q == ']' && frame == '[') || (*q == '}' && frame == '{');
      if (!closes) {
        if (accept_comma) {
          return std::unexpected(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        }
        break;
      }
      eat();
      if (open.empty()) return {};
      frame = open.back();
      open.pop_back();
      accept_comma = true;
    }

    if (frame == '{') {
      const auto q = peek_after_whitespace();
      if (!q) return std::unexpected(peek_error(std::string(fj::kEofObject)));
      if (*q != '"') return std::unexpected(peek_error("key must be a string"));
      eat();
      if (auto ok = skip_string_body(); !ok) return ok;
      const auto colon = peek_after_whitespace();
      if (!colon) return std::unexpected(peek_error(std::string(fj::kEofObject)));
      if (*colon != ':') return std::unexpected(peek_error("expected `:`"));
      eat();
    }
    open.push_back(frame);
  }
}

JsonRead<std::string> FrameJsonReader::read_string(std::string_view expected) {
  const auto p = peek_after_whitespace();
  if (!p) return std::unexpected(peek_error(std::string(fj::kEofValue)));
  if (*p != '"') return std::unexpected(invalid_type_at_peek(expected));
  eat();
  return read_string_body();
}

JsonReadError FrameJsonReader::invalid_type_at_peek(std::string_view expected) {
  const auto p = peek();
  JsonReadError error;
  if (!p) {
    error = peek_error("expected value");
  } else if (*p == 'n' || *p == 't' || *p == 'f') {
    const char c = *p;
    eat();
    auto ok = read_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
    if (!ok) return std::move(ok.error());
    error = JsonReadError::custom(invalid_type_text(c == 'n'   ? "null"
                                                    : c == 't' ? "boolean `true`"
                                                               : "boolean `false`",
                                                    expected));
  } else if (*p == '-' || fj::is_digit(*p)) {
    auto number = read_number();
    if (!number) return std::move(number.error());
    error = JsonReadError::custom(invalid_type_text(describe_number_unexpected(*number), expected));
  } else if (*p == '"') {
    eat();
    auto text = read_string_body();
    if (!text) return std::move(text.error());
    error = JsonReadError::custom(invalid_type_text("string " + debug_quote(*text), expected));
  } else if (*p == '[') {
    error = JsonReadError::custom(invalid_type_text("sequence", expected));
  } else if (*p == '{') {
    error = JsonReadError::custom(invalid_type_text("map", expected));
  } else {
    error = peek_error("expected value");
  }
  return fix_position(std::move(error));
}

JsonRead<nlohmann::json> parse_frame_json(std::string_view text) {
  FrameJsonReader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  if (auto end = reader.end_of_input(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

std::string invalid_type_text(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string describe_number_unexpected(const JsonNumber& number) {
  if (const auto* u = std::get_if<std::uint64_t>(&number)) return fmt::format("integer `{}`", *u);
  if (const auto* i = std::get_if<std::int64_t>(&number)) return fmt::format("integer `{}`", *i);
  return fmt::format("floating point `{}`", format_float_for_message(std::get<double>(number)));
}

std::string describe_json_unexpected(const nlohmann::json& value, bool with_value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      if (!with_value) return "boolean";
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::number_unsigned:
      if (!with_value) return "integer";
      return describe_number_unexpected(JsonNumber{value.get<std::uint64_t>()});
    case Type::number_integer:
      if (!with_value) return "integer";
      return describe_number_unexpected(JsonNumber{value.get<std::int64_t>()});
    case Type::number_float:
      if (!with_value) return "floating point";
      return describe_number_unexpected(JsonNumber{value.get<double>()});
    case Type::string:
      if (!with_value) return "string";
      return "string " + debug_quote(value.get_ref<const std::string&>());
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
      return "byte array";
    case Type::discarded:
      break;
  }
  return "value";
}

std::string format_float_for_message(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) return out + "0.0";
  // Shortest round-trip digits, then laid out like the ryu crate does.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // value = 0.digits * 10^kk
  const int k = kk - length;    // value = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", b);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace hadrel::device_agent
