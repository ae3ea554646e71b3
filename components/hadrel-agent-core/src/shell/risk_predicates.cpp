#include <hadrel_agent_core/shell/risk_predicates.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"

namespace hadrel::agent_core {

namespace risk_predicates_detail {

constexpr std::array<std::string_view, 17> kFetchOrInterpreterPrograms = {
    "sh",   "nc",   "zsh",   "curl",  "wget",   "bash",   "dash",    "perl",   "ruby",
    "node", "ncat", "fetch", "socat", "python", "base64", "python3", "openssl"};
constexpr std::array<std::string_view, 4> kFetchMarkers = {"| sh", "| bash", "curl ", "wget "};
constexpr std::array<std::string_view, 4> kProgramSuffixes = {".exe", ".cmd", ".bat", ".com"};

// Words split at Unicode white space.
std::vector<std::string_view> split_blank_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const bool space = util::is_unicode_white_space(util::next_code_point(text, pos));
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace risk_predicates_detail

std::string program_name_of(std::string_view piece) {
  using namespace risk_predicates_detail;
  const std::string_view text = text_chars::trim_leading_white_space(piece);
  std::string_view name;
  if (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
    const std::size_t close = text.find(text.front(), 1);
    if (close != std::string_view::npos) {
      name = text.substr(1, close - 1);
    } else {
      const auto words = split_blank_words(text.substr(1));
      name = words.empty() ? std::string_view{} : words.front();
    }
  } else {
    const auto words = split_blank_words(text);
    name = words.empty() ? std::string_view{} : words.front();
  }
  const std::size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name = name.substr(sep + 1);
  for (const std::string_view suffix : kProgramSuffixes) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  return std::string(name);
}

bool is_fetch_or_interpreter_stage(std::string_view text) {
  using namespace risk_predicates_detail;
  const std::string_view trimmed = util::trim_unicode(text);
  const std::string program = program_name_of(trimmed);
  if (std::find(kFetchOrInterpreterPrograms.begin(), kFetchOrInterpreterPrograms.end(), program) !=
      kFetchOrInterpreterPrograms.end()) {
    return true;
  }
  return std::any_of(kFetchMarkers.begin(), kFetchMarkers.end(),
                     [trimmed](std::string_view marker) { return trimmed.find(marker) != std::string_view::npos; });
}

bool is_output_limiting_filter(std::string_view text) {
  using namespace risk_predicates_detail;
  const auto words = split_blank_words(text);
  if (words.empty()) return false;
  if (words[0] == "wc") {
    return words.size() == 1 || words[1] == "-l" || words[1] == "-c" || words[1] == "-w";
  }
  if (words[0] != "head" && words[0] != "tail") return false;
  if (words.size() == 1) return true;
  if (words.size() == 2) {
    return words[1].size() > 1 && words[1].front() == '-' && all_ascii_digits(words[1].substr(1));
  }
  return words[1] == "-n" && !words[2].empty() && all_ascii_digits(words[2]);
}

}  // namespace hadrel::agent_core
