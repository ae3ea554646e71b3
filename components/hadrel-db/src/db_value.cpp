#include <hadrel_db/db_value.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace hadrel::db {
namespace db_value_conv {

// Shortest decimal that reads back as `v`, written out without an exponent.
std::string real_to_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Value = 0.d1d2d3... * 10^(exponent + 1)
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  if (out == "-0.0" || out == "0.0") out.resize(out.size() - 2);
  return out;
}

// Empty when `bytes` is valid UTF-8, else the decoding error's text.
std::string utf8_error(const DbBlob& bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t at) { return (bytes[at] & 0xC0) == 0x80; };
  auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
  auto invalid = [&](int len) { return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i); };
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    int width = 0;
    if (b >= 0xC2 && b <= 0xDF) width = 2;
    else if (b >= 0xE0 && b <= 0xEF) width = 3;
    else if (b >= 0xF0 && b <= 0xF4) width = 4;
    else return invalid(1);
    if (i + 1 >= n) return incomplete();
    const std::uint8_t b1 = bytes[i + 1];
    bool second_ok = false;
    if (width == 2) second_ok = cont(i + 1);
    else if (width == 3) {
      if (b == 0xE0) second_ok = b1 >= 0xA0 && b1 <= 0xBF;
      else if (b == 0xED) second_ok = b1 >= 0x80 && b1 <= 0x9F;
      else second_ok = cont(i + 1);
    } else {
      if (b == 0xF0) second_ok = b1 >= 0x90 && b1 <= 0xBF;
      else if (b == 0xF4) second_ok = b1 >= 0x80 && b1 <= 0x8F;
      else second_ok = cont(i + 1);
    }
    if (!second_ok) return invalid(1);
    for (int k = 2; k < width; ++k) {
      if (i + static_cast<std::size_t>(k) >= n) return incomplete();
      if (!cont(i + static_cast<std::size_t>(k))) return invalid(k);
    }
    i += static_cast<std::size_t>(width);
  }
  return {};
}

DbResult<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(DbError::conversion("cannot parse integer from empty string"));
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(DbError::conversion("invalid digit found in string"));
  }
  // Accumulate toward the sign so the most negative value parses too.
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(DbError::conversion("invalid digit found in string"));
    const int d = c - '0';
    if (negative) {
      if (value < (kMin + d) / 10) return std::unexpected(DbError::conversion("number too small to fit in target type"));
      value = value * 10 - d;
    } else {
      if (value > (kMax - d) / 10) return std::unexpected(DbError::conversion("number too large to fit in target type"));
      value = value * 10 + d;
    }
  }
  return value;
}

std::int64_t real_to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);  // truncates toward zero
}

}  // namespace db_value_conv

DbResult<DbParams> db_params_try_collect(std::vector<DbParam> params) {
  DbParams values;
  values.reserve(params.size());
  for (auto& p : params) {
    if (!p) return std::unexpected(std::move(p.error()));
    values.push_back(std::move(*p));
  }
  return values;
}

DbResult<std::string> db_value_to_string(const DbValue& value) {
  switch (value.kind()) {
    case DbValueKind::Null: return std::unexpected(DbError::message("unexpected NULL for String"));
    case DbValueKind::Integer: return fmt::format("{}", value.as_integer());
    case DbValueKind::Real: return db_value_conv::real_to_text(value.as_real());
    case DbValueKind::Text: return value.as_text();
    case DbValueKind::Blob: {
      const auto& bytes = value.as_blob();
      std::string err = db_value_conv::utf8_error(bytes);
      if (!err.empty()) return std::unexpected(DbError::conversion(std::move(err)));
      return std::string(bytes.begin(), bytes.end());
    }
  }
  return std::unexpected(DbError::message("unexpected NULL for String"));
}

DbResult<std::optional<std::string>> db_value_to_opt_string(const DbValue& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto s = db_value_to_string(value);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

DbResult<std::int64_t> db_value_to_i64(const DbValue& value) {
  switch (value.kind()) {
    case DbValueKind::Null: return std::unexpected(DbError::message("unexpected NULL for i64"));
    case DbValueKind::Integer: return value.as_integer();
    case DbValueKind::Real: return db_value_conv::real_to_i64(value.as_real());
    case DbValueKind::Text: return db_value_conv::parse_i64(value.as_text());
    case DbValueKind::Blob: return std::unexpected(DbError::message("blob is not i64"));
  }
  return std::unexpected(DbError::message("unexpected NULL for i64"));
}

DbResult<std::optional<std::int64_t>> db_value_to_opt_i64(const DbValue& value) {
  if (value.is_null()) return std::optional<std::int64_t>();
  auto v = db_value_to_i64(value);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

}  // namespace hadrel::db
