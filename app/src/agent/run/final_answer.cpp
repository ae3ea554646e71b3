#include <hadrel_lib/agent/run/final_answer.hpp>

#include <array>
#include <system_error>

#include <hadrel_agent_core/tools_policy/argument_repair.hpp>
#include <hadrel_agent_core/tools_policy/non_content_text.hpp>
#include <hadrel_lib/agent/run/llm_stream.hpp>
#include <hadrel_util/char_count.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run {

namespace final_answer_detail {

namespace fs = std::filesystem;

constexpr std::size_t kMinSummaryChars = 12;
constexpr std::size_t kFileScanMinChars = 80;
constexpr std::size_t kLongAnswerChars = 240;

using util::char_count;

bool is_split_char(char32_t cp) {
  if (util::is_unicode_white_space(cp)) return true;
  switch (cp) {
    case '"':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ',':
    case ':':
    case ';':
    case '`':
    case 0xFF08:  // （
    case 0xFF09:  // ）
    case 0xFF0C:  // ，
    case 0xFF1A:  // ：
    case 0xFF1B:  // ；
    case 0x3001:  // 、
    case 0x3002:  // 。
      return true;
    default: return false;
  }
}

bool is_trim_char(char32_t cp) {
  switch (cp) {
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case '`':
    case 0xFF08:
    case 0xFF09:
    case 0xFF0C:
    case 0x3001:
    case 0x3002: return true;
    default: return false;
  }
}

std::vector<std::u32string> split_tokens(std::string_view text) {
  std::vector<std::u32string> tokens;
  std::u32string current;
  for (char32_t cp : util::code_points(text)) {
    if (is_split_char(cp)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(cp);
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t cp : text) util::append_utf8(out, cp);
  return out;
}

// The path tokens of a text: those with a slash, backslash or full stop, trimmed.
std::vector<std::string> path_tokens(std::string_view answer) {
  std::vector<std::string> out;
  for (auto& token : split_tokens(answer)) {
    if (token.find_first_of(U"/\\.") == std::u32string::npos) continue;
    std::size_t start = 0;
    std::size_t end = token.size();
    while (start < end && is_trim_char(token[start])) ++start;
    while (end > start && is_trim_char(token[end - 1])) --end;
    if (start == end) continue;
    out.push_back(utf8(token.substr(start, end - start)));
  }
  return out;
}

bool inside(const fs::path& path, const fs::path& root) {
  const fs::path normal = path.lexically_normal();
  const fs::path base = root.lexically_normal();
  auto p = normal.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the root
    if (p == normal.end() || *p != *b) return false;
  }
  return true;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A file of the work directory that the answer names exists.
bool names_existing_file(std::string_view answer, const fs::path& work_dir) {
  const std::string work_text = work_dir.string();
  for (const std::string& token : path_tokens(answer)) {
    std::optional<fs::path> path;
    if (token.starts_with('/')) {
      if (inside(token, work_dir)) path = fs::path(token);
    } else if (token.find("outputs/") != std::string::npos || token.find("outputs\\") != std::string::npos ||
               token.starts_with("work/") || token.starts_with("work\\")) {
      path = work_dir / token;
    } else if (work_text.find(token) == std::string::npos && inside(work_dir / token, work_dir)) {
      path = work_dir / token;
    }
    if (path && path_exists(path->lexically_normal())) return true;
  }
  return false;
}

std::optional<std::string> finish_summary(const llm::LlmToolCall& finish) {
  auto args = agent_core::repair_tool_arguments(finish.arguments);
  if (!args || !args->is_object()) return std::nullopt;
  auto it = args->find("summary");
  if (it == args->end() || !it->is_string()) return std::nullopt;
  std::string summary(util::trim_unicode(it->get_ref<const std::string&>()));
  if (char_count(summary) < kMinSummaryChars) return std::nullopt;
  return summary;
}

}  // namespace final_answer_detail

std::optional<std::string> reconcile_final_answer(const std::vector<llm::LlmToolCall>& calls, std::string_view answer,
                                                  const std::filesystem::path& work_dir) {
  namespace d = final_answer_detail;
  const llm::LlmToolCall* finish = nullptr;
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->name == "finish") {
      finish = &*it;
      break;
    }
  }
  if (!finish) return std::nullopt;
  const auto summary = d::finish_summary(*finish);
  if (d::char_count(answer) >= d::kFileScanMinChars && d::names_existing_file(answer, work_dir)) return std::nullopt;
  if (!summary || answer.find(*summary) != std::string_view::npos) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(answer);
  if (!trimmed.empty() && d::char_count(trimmed) > d::kLongAnswerChars) return std::nullopt;
  if (*summary == answer) return std::nullopt;
  return summary;
}

bool has_substantive_action(const std::vector<llm::LlmToolCall>& calls, std::string_view text) {
  if (agent_core::is_non_content_text(text)) return true;
  for (const auto& call : calls)
    if (!is_text_companion_tool(call.name)) return true;
  return false;
}

void scrub_turn_text(std::string& text, const std::vector<llm::LlmToolCall>& calls, std::string& reasoning) {
  if (has_substantive_action(calls, text)) text.clear();
  if (!has_meaningful_char(reasoning)) reasoning.clear();
}

}  // namespace hadrel::app::agent_run
