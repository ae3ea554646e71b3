#include <hadrel_repos/todo_item.hpp>

#include "json_document_reading.hpp"

namespace hadrel::repos {
namespace todo_item_detail {

using json_reading::FieldSpec;
using json_reading::Json;

constexpr FieldSpec kTodoItemFields[] = {
    {"id", true}, {"text", true}, {"status", true}, {"kind", false}, {"wantedExt", false}};

TodoItem read_todo_item(const JsonDocument& doc, const Json& value) {
  using namespace json_reading;
  TodoItem out;
  read_struct_fields(doc, value, "TodoItem", kTodoItemFields, UnknownKeys::skip, [&](std::size_t field, const Json& v) {
    switch (field) {
      case 0: out.id = read_string(v); break;
      case 1: out.text = read_string(v); break;
      case 2: out.status = read_string(v); break;
      case 3: out.kind = read_optional_string(v); break;
      case 4: out.wanted_ext = read_optional_string(v); break;
    }
  });
  return out;
}

std::vector<TodoItem> read_todo_items(const JsonDocument& doc, const Json& value) {
  return json_reading::read_list(value, [&](const Json& element) { return read_todo_item(doc, element); });
}

}  // namespace todo_item_detail

void to_json(nlohmann::ordered_json& j, const TodoItem& value) {
  j = nlohmann::ordered_json::object();
  j["id"] = value.id;
  j["text"] = value.text;
  j["status"] = value.status;
  if (value.kind) j["kind"] = *value.kind;
  if (value.wanted_ext) j["wantedExt"] = *value.wanted_ext;
}

void from_json(const nlohmann::json& j, TodoItem& value) {
  auto item = json_reading::read_value_document(j, todo_item_detail::read_todo_item);
  if (!item) throw nlohmann::json::other_error::create(501, item.error().message, nullptr);
  value = std::move(*item);
}

std::string encode_todo_items_json(const std::vector<TodoItem>& items) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& item : items) array.push_back(item);
  return json_reading::dump_compact(array);
}

JsonReadResult<std::vector<TodoItem>> todo_items_from_json(std::string_view text) {
  return json_reading::read_text_document(text, todo_item_detail::read_todo_items);
}

std::optional<std::vector<TodoItem>> decode_todo_items_json(std::string_view text) {
  auto items = todo_items_from_json(text);
  if (!items) return std::nullopt;
  return std::move(*items);
}

}  // namespace hadrel::repos
