#include "document_json.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace hadrel::repos::document_json {
namespace document_json_detail {

// Builds the value tree itself so that a repeated key becomes a second member
// instead of silently replacing the first.
class KeepRepeatsSax {
 public:
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  // JSON text has no binary values.
  bool binary(Json::binary_t&) { return put(Json()); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.N] " prefix.
    if (what.starts_with('[')) {
      if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error_ = std::string(what);
    return false;
  }

  Json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto& object = parent.get_ref<Json::object_t&>();
    // The vector underneath the ordered map: appending keeps repeats.
    static_cast<Json::object_t::Container&>(object).emplace_back(key_, std::move(value));
    return &object.back().second;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json value) {
    open_.push_back(place(std::move(value)));
    return true;
  }

  Json root_;
  std::vector<Json*> open_;
  std::string key_;
  std::string error_;
};

template <class J>
std::string describe(const J& value) {
  switch (value.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return fmt::format("boolean `{}`", value.template get<bool>());
    case J::value_t::number_integer:
      return fmt::format("integer `{}`", value.template get<std::int64_t>());
    case J::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.template get<std::uint64_t>());
    case J::value_t::number_float:
      return fmt::format("floating point `{}`", value.template get<double>());
    case J::value_t::string:
      return fmt::format("string {}", value.dump(-1, ' ', false, J::error_handler_t::replace));
    case J::value_t::array:
      return "sequence";
    case J::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace document_json_detail

Read<Json> parse_text(std::string_view text) {
  document_json_detail::KeepRepeatsSax sax;
  const bool ok = Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return sax.take_root();
}

std::string describe_value(const Json& value) { return document_json_detail::describe(value); }
std::string describe_value(const nlohmann::json& value) { return document_json_detail::describe(value); }

ReadError invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}
ReadError invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}
ReadError invalid_integer(std::int64_t value, std::string_view expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", value, expected);
}
ReadError invalid_integer(std::uint64_t value, std::string_view expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", value, expected);
}
ReadError missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
ReadError duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
ReadError invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string fmt_record_length(std::string_view expected, std::size_t count) {
  return fmt::format("{} with {} elements", expected, count);
}

Read<bool> read_bool(const Json& value) { return generic::read_bool(value); }
Read<std::string> read_string(const Json& value) { return generic::read_string(value); }
Read<std::optional<std::string>> read_opt_string(const Json& value) { return generic::read_opt_string(value); }
Read<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view type_name) {
  return generic::read_unsigned(value, max, type_name);
}

Read<std::uint64_t> read_u64(const Json& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Read<std::uint32_t> read_u32(const Json& value) {
  auto n = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint32_t>(*n);
}

Read<double> read_f64(const Json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

Read<std::vector<std::string>> read_string_list(const Json& value) { return generic::read_string_list(value); }

Read<std::map<std::string, std::string>> read_string_map(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, item] : members(value)) {
    auto text = read_string(item);
    if (!text) return std::unexpected(std::move(text.error()));
    out.insert_or_assign(key, std::move(*text));
  }
  return out;
}

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

db::DbError conversion_error(std::string_view text) { return db::DbError::conversion(std::string(text)); }

}  // namespace hadrel::repos::document_json
