// One entry of a session's to-do list and the JSON form of the whole list as
// stored in `session_todos.todos_json`. Plain values; thread-compatible.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

struct TodoItem {
  std::string id{};
  std::string text{};
  std::string status{};
  std::optional<std::string> kind{};
  std::optional<std::string> wanted_ext{};  // "wantedExt"

  bool operator==(const TodoItem&) const = default;
};

// Object members id, text, status, then kind and wantedExt only when present.
void to_json(nlohmann::ordered_json& j, const TodoItem& value);
// Fails on a missing or non-text id, text or status; a missing or null kind or
// wantedExt is absent; other members are ignored. Throws nlohmann::json errors.
void from_json(const nlohmann::json& j, TodoItem& value);

// A compact JSON array; an empty list gives "[]". Cannot fail.
std::string encode_todo_items_json(const std::vector<TodoItem>& items);
// Absent when the text is not a JSON array or any element does not decode.
std::optional<std::vector<TodoItem>> decode_todo_items_json(std::string_view text);

}  // namespace hadrel::repos
