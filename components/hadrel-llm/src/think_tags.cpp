#include <hadrel_llm/think_tags.hpp>

#include <algorithm>

namespace hadrel::llm {

namespace think_tags_detail {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

// Length of the longest end of `text` that is a proper beginning of `tag`.
std::size_t partial_tag_suffix(std::string_view text, std::string_view tag) {
  const std::size_t max_len = std::min(text.size(), tag.size() - 1);
  for (std::size_t len = max_len; len > 0; --len) {
    if (text.substr(text.size() - len) == tag.substr(0, len)) return len;
  }
  return 0;
}

void release(std::vector<TextSegment>& out, std::string_view text, bool reasoning) {
  if (!text.empty()) out.push_back(TextSegment{std::string(text), reasoning});
}

}  // namespace think_tags_detail

std::vector<TextSegment> think_split_push(ThinkTagSplitter& splitter, std::string_view chunk) {
  using namespace think_tags_detail;
  std::vector<TextSegment> out;
  splitter.pending.append(chunk);
  while (!splitter.pending.empty()) {
    const std::string_view pending = splitter.pending;
    if (!splitter.inside) {
      const auto close = pending.find(kCloseTag);
      const auto open = pending.find(kOpenTag);
      if (close != std::string_view::npos && (open == std::string_view::npos || open > close)) {
        // A stray closing tag: drop it, keep the text before it visible.
        release(out, pending.substr(0, close), false);
        splitter.pending.erase(0, close + kCloseTag.size());
        continue;
      }
      if (open != std::string_view::npos) {
        release(out, pending.substr(0, open), false);
        splitter.pending.erase(0, open + kOpenTag.size());
        splitter.inside = true;
        continue;
      }
      const std::size_t hold =
          std::max(partial_tag_suffix(pending, kOpenTag), partial_tag_suffix(pending, kCloseTag));
      release(out, pending.substr(0, pending.size() - hold), false);
      splitter.pending.erase(0, pending.size() - hold);
      break;
    }
    const auto close = pending.find(kCloseTag);
    if (close != std::string_view::npos) {
      release(out, pending.substr(0, close), true);
      splitter.pending.erase(0, close + kCloseTag.size());
      splitter.inside = false;
      continue;
    }
    const std::size_t hold = partial_tag_suffix(pending, kCloseTag);
    release(out, pending.substr(0, pending.size() - hold), true);
    splitter.pending.erase(0, pending.size() - hold);
    break;
  }
  return out;
}

std::vector<TextSegment> think_split_flush(ThinkTagSplitter& splitter) {
  std::vector<TextSegment> out;
  think_tags_detail::release(out, splitter.pending, splitter.inside);
  splitter.pending.clear();
  splitter.inside = false;
  return out;
}

}  // namespace hadrel::llm
