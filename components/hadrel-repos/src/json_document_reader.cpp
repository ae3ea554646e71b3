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

namespace json_document_reader_detail {

// The value of a core reader, or its error thrown.
template <class T>
T taken(document_json::Read<T> read) {
  if (!read) fail(std::move(read.error()));
  return std::move(*read);
}

}  // namespace json_document_reader_detail

using json_document_reader_detail::taken;

std::string unexpected_text(const Json& value) { return document_json::describe_value(value); }

void fail_type(const Json& value, std::string_view expected) { fail(document_json::invalid_type(value, expected)); }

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

std::string read_string(const Json& value) { return taken(document_json::generic::read_string(value)); }

std::optional<std::string> read_optional_string(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_string(value);
}

bool read_bool(const Json& value) { return taken(document_json::generic::read_bool(value)); }

std::optional<bool> read_optional_bool(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_bool(value);
}

std::uint32_t read_u32(const Json& value) {
  // Unlike the settings readers, any signed integer is refused here; parsed
  // text holds only negative integers as signed ones.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    fail(document_json::invalid_integer(value.get<std::int64_t>(), "u32"));
  }
  return static_cast<std::uint32_t>(
      taken(document_json::generic::read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32")));
}

std::optional<std::uint32_t> read_optional_u32(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_u32(value);
}

std::int64_t read_i64(const Json& value) { return taken(document_json::generic::read_i64(value)); }

std::vector<std::string> read_string_list(const Json& value) {
  return taken(document_json::generic::read_string_list(value));
}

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
  auto error = document_json::generic::read_fields(
      value, fmt::format("struct {}", struct_name), fields, std::string_view("fewer elements in array"),
      // Parsed as a plain value, each key is there once; the document knows
      // which were given twice.
      [&](const std::string& key, bool) { return doc.is_repeated(value, key); },
      [&](const std::string& key, const Json&) -> std::optional<std::string> {
        if (unknown == UnknownKeys::skip) return std::nullopt;
        std::vector<std::string_view> keys;
        for (const auto& field : fields) keys.push_back(field.key);
        return fmt::format("unknown field `{}`, expected {}", key, expected_one_of(keys));
      },
      [&](std::size_t index, const Json& member, document_json::generic::FieldForm) -> std::optional<std::string> {
        fill(index, member);
        return std::nullopt;
      });
  if (error) fail(std::move(*error));
}

nlohmann::ordered_json to_ordered(const Json& value) { return nlohmann::ordered_json(value); }

}  // namespace json_reading
}  // namespace hadrel::repos
