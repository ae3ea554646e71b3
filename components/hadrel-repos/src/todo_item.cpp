#include <hadrel_repos/todo_item.hpp>

namespace hadrel::repos {
namespace todo_item_detail {

std::optional<std::string> optional_text_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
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
  value.id = j.at("id").get<std::string>();
  value.text = j.at("text").get<std::string>();
  value.status = j.at("status").get<std::string>();
  value.kind = todo_item_detail::optional_text_member(j, "kind");
  value.wanted_ext = todo_item_detail::optional_text_member(j, "wantedExt");
}

std::string encode_todo_items_json(const std::vector<TodoItem>& items) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& item : items) array.push_back(item);
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::vector<TodoItem>> decode_todo_items_json(std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<TodoItem> items;
  items.reserve(parsed.size());
  try {
    for (const auto& element : parsed) items.push_back(element.get<TodoItem>());
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return items;
}

}  // namespace hadrel::repos
