#include <hadrel_repos/json_document_reader.hpp>

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "json_document_reading.hpp"

namespace hadrel::repos {

db::DbError box_repo_error_source(const JsonReadError& error) { return db::DbError::conversion(error.message); }

JsonReadResult<JsonDocument> JsonDocument::parse(std::string_view text) {
  using Json = nlohmann::json;
  JsonDocument doc;
  // Per open object: the keys seen so far and those seen again.
  struct OpenObject {
    std::set<std::string, std::less<>> keys;
    std::set<std::string, std::less<>> repeated;
  };
  std::vector<OpenObject> open;
  auto watch_keys = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!open.back().keys.insert(key).second) open.back().repeated.insert(key);
        }
        break;
      case Json::parse_event_t::object_end:
        // `parsed` is the finished object in its place in the tree.
        if (!open.empty()) {
          if (!open.back().repeated.empty() && parsed.is_object()) {
            doc.repeated_keys_.emplace(parsed.get_ptr<const Json::object_t*>(), std::move(open.back().repeated));
          }
          open.pop_back();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    doc.root_ = Json::parse(text.begin(), text.end(), watch_keys);
  } catch (const Json::exception& error) {
    return std::unexpected(JsonReadError{error.what()});
  }
  return doc;
}

JsonDocument JsonDocument::from_value(nlohmann::json value) {
  JsonDocument doc;
  doc.root_ = std::move(value);
  return doc;
}

bool JsonDocument::is_repeated(const nlohmann::json& object, std::string_view key) const {
  if (repeated_keys_.empty() || !object.is_object()) return false;
  auto it = repeated_keys_.find(object.get_ptr<const nlohmann::json::object_t*>());
  return it != repeated_keys_.end() && it->second.contains(key);
}

namespace json_reading {

void fail(std::string message) { throw ReadFailure{std::move(message)}; }

std::string unexpected_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

void fail_type(const Json& value, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", unexpected_text(value), expected));
}

std::string expected_one_of(std::span<const std::string_view> words) {
  if (words.empty()) return "nothing";
  if (words.size() == 1) return fmt::format("`{}`", words[0]);
  if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", words[i]);
  }
  return out;
}

std::string read_string(const Json& value) {
  if (!value.is_string()) fail_type(value, "a string");
  return value.get<std::string>();
}

std::optional<std::string> read_optional_string(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_string(value);
}

bool read_bool(const Json& value) {
  if (!value.is_boolean()) fail_type(value, "a boolean");
  return value.get<bool>();
}

std::optional<bool> read_optional_bool(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_bool(value);
}

std::uint32_t read_u32(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) fail(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  if (value.is_number_integer()) {
    fail(fmt::format("invalid value: integer `{}`, expected u32", value.get<std::int64_t>()));
  }
  fail_type(value, "u32");
}

std::optional<std::uint32_t> read_optional_u32(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_u32(value);
}

std::int64_t read_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(fmt::format("invalid value: integer `{}`, expected i64", n));
    }
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  fail_type(value, "i64");
}

std::vector<std::string> read_string_list(const Json& value) { return read_list(value, read_string); }

std::map<std::string, Json> read_json_object(const Json& value) {
  if (!value.is_object()) fail_type(value, "a map");
  std::map<std::string, Json> out;
  for (auto it = value.begin(); it != value.end(); ++it) out.emplace(it.key(), it.value());
  return out;
}

std::vector<Json> read_json_array(const Json& value) {
  if (!value.is_array()) fail_type(value, "a sequence");
  return std::vector<Json>(value.begin(), value.end());
}

std::size_t read_word(const Json& value, std::span<const std::string_view> words, std::span<const WordAlias> aliases) {
  auto index_of = [&](const std::string& word) -> std::size_t {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) return i;
    }
    for (const auto& alias : aliases) {
      if (alias.word == word) return alias.index;
    }
    fail(fmt::format("unknown variant `{}`, expected {}", word, expected_one_of(words)));
  };
  if (value.is_string()) return index_of(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) fail("invalid value: map, expected map with a single key");
    const auto member = value.begin();
    const std::size_t index = index_of(member.key());
    if (!member.value().is_null()) fail_type(member.value(), "unit variant");
    return index;
  }
  fail_type(value, "string or map");
}

void read_struct_fields(const JsonDocument& doc, const Json& value, std::string_view struct_name,
                        std::span<const FieldSpec> fields, UnknownKeys unknown,
                        const std::function<void(std::size_t, const Json&)>& fill) {
  if (value.is_object()) {
    std::vector<bool> given(fields.size(), false);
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
        if (unknown == UnknownKeys::skip) continue;
        std::vector<std::string_view> keys;
        for (const auto& field : fields) keys.push_back(field.key);
        fail(fmt::format("unknown field `{}`, expected {}", key, expected_one_of(keys)));
      }
      if (doc.is_repeated(value, key)) fail(fmt::format("duplicate field `{}`", key));
      given[index] = true;
      fill(index, it.value());
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !given[i]) fail(fmt::format("missing field `{}`", fields[i].key));
    }
    return;
  }
  if (value.is_array()) {
    if (value.size() > fields.size()) {
      fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) fill(i, value[i]);
    for (std::size_t i = value.size(); i < fields.size(); ++i) {
      if (fields[i].required) {
        fail(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), struct_name,
                         fields.size()));
      }
    }
    return;
  }
  fail_type(value, fmt::format("struct {}", struct_name));
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json to_ordered(const Json& value) { return nlohmann::ordered_json(value); }

}  // namespace json_reading
}  // namespace hadrel::repos
