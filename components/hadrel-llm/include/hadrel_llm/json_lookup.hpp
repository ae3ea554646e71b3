// Lookup of a member by JSON pointer ("/a/b/0") without building a
// json_pointer: stream events are probed this way several times each, so the
// lookup allocates nothing.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hadrel::llm {

// The value at `pointer`, or null when any step is missing. Array steps take a
// decimal index without leading zeros; "~0" and "~1" escapes are honoured.
inline const nlohmann::json* json_at_pointer(const nlohmann::json& value, std::string_view pointer) {
  const nlohmann::json* at = &value;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const std::size_t end = pointer.find('/');
    const std::string_view token = pointer.substr(0, end);
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    if (at->is_object()) {
      if (token.find('~') != std::string_view::npos) {
        std::string key;
        for (std::size_t i = 0; i < token.size(); ++i) {
          if (token[i] != '~') {
            key.push_back(token[i]);
          } else if (i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
            key.push_back(token[++i] == '0' ? '~' : '/');
          } else {
            return nullptr;
          }
        }
        const auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
      } else {
        const auto it = at->find(token);
        if (it == at->end()) return nullptr;
        at = &*it;
      }
    } else if (at->is_array()) {
      if (token.empty() || (token.size() > 1 && token.front() == '0')) return nullptr;
      std::size_t index = 0;
      for (const char c : token) {
        if (c < '0' || c > '9' || index > (at->size() / 10) + 1) return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

}  // namespace hadrel::llm
