// Splitting a command line at separators that stand outside quotes. Internal
// to the shell policy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <hadrel_util/text.hpp>

namespace hadrel::agent_core::quoted_split {

// A single quote toggles outside double quotes and the other way round; a
// backslash outside single quotes keeps the next byte with it. `separator`
// (text, position, segment so far) answers how many bytes a separator at the
// position takes, 0 for none. Segments are trimmed; empty ones are dropped.
template <class Separator>
std::vector<std::string> split_outside_quotes(std::string_view text, Separator separator) {
  std::vector<std::string> segments;
  std::string current;
  bool in_single = false;
  bool in_double = false;
  auto flush = [&] {
    const std::string_view t = util::trim_unicode(current);
    if (!t.empty()) segments.emplace_back(t);
    current.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && !in_single) {
      current += c;
      if (i + 1 < text.size()) current += text[++i];
      continue;
    }
    if (c == '\'' && !in_double) in_single = !in_single;
    if (c == '"' && !in_single) in_double = !in_double;
    if (!in_single && !in_double) {
      if (const std::size_t taken = separator(text, i, std::string_view(current)); taken > 0) {
        flush();
        i += taken - 1;
        continue;
      }
    }
    current += c;
  }
  flush();
  return segments;
}

}  // namespace hadrel::agent_core::quoted_split
