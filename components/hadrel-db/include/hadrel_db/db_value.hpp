// Parameter and column values, the conversion of call-site arguments into
// parameters, and the conversions of stored values into texts and integers.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <hadrel_db/db_error.hpp>

namespace hadrel::db {

using DbBlob = std::vector<std::uint8_t>;

enum class DbValueKind : std::uint8_t { Null, Integer, Real, Text, Blob };

// A plain value; safe to copy and move between threads.
class DbValue {
 public:
  DbValue() = default;  // Null
  static DbValue null() { return DbValue(); }
  static DbValue integer(std::int64_t v) { return DbValue(Storage(std::in_place_index<1>, v)); }
  static DbValue real(double v) { return DbValue(Storage(std::in_place_index<2>, v)); }
  static DbValue text(std::string v) { return DbValue(Storage(std::in_place_index<3>, std::move(v))); }
  static DbValue blob(DbBlob v) { return DbValue(Storage(std::in_place_index<4>, std::move(v))); }

  DbValueKind kind() const noexcept { return static_cast<DbValueKind>(v_.index()); }
  bool is_null() const noexcept { return v_.index() == 0; }
  // Each accessor requires the matching kind.
  std::int64_t as_integer() const { return std::get<1>(v_); }
  double as_real() const { return std::get<2>(v_); }
  const std::string& as_text() const { return std::get<3>(v_); }
  const DbBlob& as_blob() const { return std::get<4>(v_); }

  bool operator==(const DbValue&) const = default;

 private:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, DbBlob>;
  explicit DbValue(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

// One converted argument: its value, or why the conversion failed. A statement
// given a failed parameter returns that error and runs nothing.
using DbParam = DbResult<DbValue>;
// The values bound to a statement's placeholders, in order.
using DbParams = std::vector<DbValue>;

// Text parameter with the bytes copied; never fails.
inline DbParam db_text_value(std::string_view text) { return DbValue::text(std::string(text)); }

namespace db_value_detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class>
inline constexpr bool always_false = false;
}  // namespace db_value_detail

// Call-site argument -> parameter: signed integers and counts as Integer (an
// unsigned value above the signed 64-bit range fails), booleans as 0 or 1,
// floating point as Real, texts as Text, DbBlob as Blob, absent optionals,
// std::nullopt and nullptr as Null; DbValue and DbParam pass through.
template <class T>
DbParam to_db_param(T&& arg) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, DbParam>) {
    return std::forward<T>(arg);
  } else if constexpr (std::is_same_v<U, DbValue>) {
    return DbValue(std::forward<T>(arg));
  } else if constexpr (std::is_same_v<U, bool>) {
    return DbValue::integer(arg ? 1 : 0);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return DbValue::integer(static_cast<std::int64_t>(arg));
  } else if constexpr (std::is_integral_v<U>) {
    if (static_cast<std::uint64_t>(arg) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(DbError::conversion("out of range integral type conversion attempted"));
    }
    return DbValue::integer(static_cast<std::int64_t>(arg));
  } else if constexpr (std::is_floating_point_v<U>) {
    return DbValue::real(static_cast<double>(arg));
  } else if constexpr (std::is_same_v<U, std::nullopt_t> || std::is_same_v<U, std::nullptr_t>) {
    return DbValue::null();
  } else if constexpr (std::is_same_v<U, DbBlob>) {
    return DbValue::blob(DbBlob(std::forward<T>(arg)));
  } else if constexpr (db_value_detail::is_optional<U>) {
    if (!arg.has_value()) return DbValue::null();
    return to_db_param(*std::forward<T>(arg));
  } else if constexpr (std::is_same_v<U, std::string>) {
    return DbValue::text(std::string(std::forward<T>(arg)));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return DbValue::text(std::string(std::string_view(arg)));
  } else {
    static_assert(db_value_detail::always_false<U>, "no database parameter conversion for this type");
  }
}

// The values in order, or the first failed parameter's error.
DbResult<DbParams> db_params_try_collect(std::vector<DbParam> params);

// Converts every argument with to_db_param and collects them.
template <class... Args>
DbResult<DbParams> db_params(Args&&... args) {
  std::vector<DbParam> list;
  list.reserve(sizeof...(Args));
  (list.push_back(to_db_param(std::forward<Args>(args))), ...);
  return db_params_try_collect(std::move(list));
}

// Null -> Message "unexpected NULL for String"; Integer -> decimal digits; Real ->
// shortest round-trip decimal without exponent ("3" for 3.0); Text -> itself;
// Blob -> its bytes when valid UTF-8, else a Conversion error.
DbResult<std::string> db_value_to_string(const DbValue& value);
// As db_value_to_string, Null -> absent.
DbResult<std::optional<std::string>> db_value_to_opt_string(const DbValue& value);
// Null -> Message "unexpected NULL for i64"; Real truncated toward zero
// (saturating, NaN -> 0); Text parsed strictly as a decimal integer (Conversion
// errors otherwise); Blob -> Message "blob is not i64".
DbResult<std::int64_t> db_value_to_i64(const DbValue& value);
// As db_value_to_i64, Null -> absent.
DbResult<std::optional<std::int64_t>> db_value_to_opt_i64(const DbValue& value);

}  // namespace hadrel::db
