// Joining a directory and a path below it with one "/" between them.
#pragma once

#include <string>
#include <string_view>

namespace hadrel::agent_core::path_text {

// `dir` alone when `rest` is empty; no separator is added after an empty `dir`.
inline std::string join_path(std::string_view dir, std::string_view rest) {
  std::string out(dir);
  if (rest.empty()) return out;
  if (!out.empty() && out.back() != '/') out += '/';
  out += rest;
  return out;
}

}  // namespace hadrel::agent_core::path_text
