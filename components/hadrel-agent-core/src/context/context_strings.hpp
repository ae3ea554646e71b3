// Small text and path helpers shared by the context sources.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <hadrel_util/text.hpp>

namespace hadrel::agent_core::context_strings {

inline std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

// The text after the last "/" or "\".
inline std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The last component's text after its last ".", ASCII-lower-cased; empty without one.
inline std::string lower_extension(std::string_view path) {
  const std::string_view name = last_component(path);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : util::ascii_lower(name.substr(dot + 1));
}

}  // namespace hadrel::agent_core::context_strings
