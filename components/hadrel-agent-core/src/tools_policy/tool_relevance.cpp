#include <hadrel_agent_core/tools_policy/tool_relevance.hpp>

#include <hadrel_util/text.hpp>

#include <algorithm>
#include <set>
#include <string>

namespace hadrel::agent_core {
namespace tool_relevance_detail {

// ASCII words of two or more letters or digits, lower-cased; other text as
// pairs of neighbouring characters, which is what a word is worth in scripts
// written without spaces.
std::set<std::string> relevance_terms(std::string_view text) {
  std::set<std::string> terms;
  std::string word;
  std::vector<std::string> wide;  // a run of non-ASCII characters
  auto flush_word = [&] {
    if (word.size() >= 2) terms.insert(word);
    word.clear();
  };
  auto flush_wide = [&] {
    if (wide.size() == 1) terms.insert(wide.front());
    for (std::size_t i = 0; i + 1 < wide.size(); ++i) terms.insert(wide[i] + wide[i + 1]);
    wide.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = util::next_code_point(text, pos);
    if (cp < 0x80) {
      flush_wide();
      const char c = static_cast<char>(cp);
      if (std::isalnum(static_cast<unsigned char>(c))) {
        word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      } else {
        flush_word();
      }
    } else {
      flush_word();
      if (util::is_unicode_white_space(cp) || (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFF00 && cp <= 0xFF0F)) {
        flush_wide();
      } else {
        wide.emplace_back(text.substr(start, pos - start));
      }
    }
  }
  flush_word();
  flush_wide();
  return terms;
}

}  // namespace tool_relevance_detail

std::vector<std::size_t> rank_tools_for_query(std::string_view query, const std::vector<llm::LlmToolDef>& tools,
                                              std::size_t limit) {
  using namespace tool_relevance_detail;
  if (util::is_blank(query) || tools.empty() || limit == 0) return {};
  const auto wanted = relevance_terms(query);
  std::vector<std::pair<std::size_t, std::size_t>> scored;  // score, index
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto in_name = relevance_terms(tools[i].name);
    const auto in_text = relevance_terms(tools[i].description);
    std::size_t score = 0;
    for (const auto& term : wanted) {
      if (in_name.contains(term)) score += 3;
      if (in_text.contains(term)) score += 1;
    }
    if (score > 0) scored.emplace_back(score, i);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> out;
  for (const auto& [score, index] : scored) {
    if (out.size() == limit) break;
    out.push_back(index);
  }
  return out;
}

}  // namespace hadrel::agent_core
