// One entry of a session's to-do list and the JSON form of the whole list as
// stored in `session_todos.todos_json`. Plain values; thread-compatible.
#pragma once

#include <hadrel_repos/json_document_reader.hpp>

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
// Read from an object (keys in any order, undeclared keys skipped, a repeated
// declared key refused) or an array of the values in declared order; id, text
// and status are required strings, a missing or null kind or wantedExt is
// absent. Strings are taken as they are. Throws nlohmann::json::other_error
// carrying the reader's message.
void from_json(const nlohmann::json& j, TodoItem& value);

// A compact JSON array; an empty list gives "[]". Text that is not valid
// UTF-8 is written with U+FFFD in its place, so it cannot fail.
std::string encode_todo_items_json(const std::vector<TodoItem>& items);
// The strict reader of a stored list: exactly one JSON array of entries.
JsonReadResult<std::vector<TodoItem>> todo_items_from_json(std::string_view text);
// Absent when the text does not read (a stored list that does not read is
// treated as empty by its readers).
std::optional<std::vector<TodoItem>> decode_todo_items_json(std::string_view text);

}  // namespace hadrel::repos
