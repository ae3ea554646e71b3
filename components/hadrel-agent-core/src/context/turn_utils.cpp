#include <hadrel_agent_core/context/turn_utils.hpp>

#include <array>
#include <system_error>

#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"

namespace hadrel::agent_core {

namespace turn_utils_detail {

// Latin-1 and general-punctuation characters of the Unicode space and
// punctuation classes.
bool is_unicode_separator_or_punctuation(char32_t cp) {
  if (cp >= 0xA0 && cp <= 0xBF) {
    return cp == 0xA0 || cp == 0xA1 || cp == 0xA7 || cp == 0xAB || cp == 0xB6 || cp == 0xB7 || cp == 0xBB ||
           cp == 0xBF;
  }
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  if (cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F) return true;
  if (cp >= 0x2010 && cp <= 0x2027) return true;
  if (cp >= 0x2030 && cp <= 0x205E) return cp != 0x2044 && cp != 0x2052;
  return false;
}

bool ends_word(char32_t cp) {
  switch (cp) {
    case '"':
    case '\'':
    case ')':
    case ',':
    case ';':
    case '<':
    case '>':
    case ']':
    case '`':
    case 0x1680:
    case 0x3000:
    case 0x3002:
    case 0xFF0C: return true;
    default: break;
  }
  return util::is_unicode_white_space(cp) || is_unicode_separator_or_punctuation(cp);
}

bool has_office_extension(std::string_view word) {
  for (std::string_view ext : {".pptx", ".ppt", ".docx", ".doc", ".xlsx", ".xls", ".pdf"}) {
    if (word.ends_with(ext)) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 31> kStopWords = {
    "the",    "and",    "that",    "this",    "with",   "from",   "have",   "your",   "what",   "error",  "failed",
    "failure", "timeout", "exception", "command", "result", "output", "input", "value", "status", "note",   "file",
    "path",   "错误",   "失败",    "文件",    "路径",   "结果",   "输出",   "输入",   "状态"};

}  // namespace turn_utils_detail

std::uint8_t parse_agent_mode_alias(std::string_view word) noexcept {
  if (word == "readonly" || word == "restricted") return 0;
  if (word == "acceptEdits" || word == "accept_edits" || word == "accept-edits") return 2;
  if (word == "auto") return 3;
  if (word == "explore" || word == "explore_readonly") return 4;
  return 1;
}

bool is_office_skill_id(std::string_view skill_id) noexcept {
  return skill_id == "pdf" || skill_id == "office-pdf" || skill_id == "office-docx" || skill_id == "office-xlsx" ||
         skill_id == "office-pptx";
}

bool names_deep_research(const std::vector<std::string>& texts) noexcept {
  for (const auto& text : texts) {
    if (text == "deep-research") return true;
  }
  return false;
}

bool mentions_office_document(const std::vector<std::string>& texts) {
  namespace d = turn_utils_detail;
  for (const auto& raw : texts) {
    std::string text = util::ascii_lower(raw);
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    std::size_t pos = 0;
    std::size_t word_start = 0;
    while (pos < text.size()) {
      const std::size_t at = pos;
      const char32_t cp = util::next_code_point(text, pos);
      if (d::ends_word(cp)) {
        if (d::has_office_extension(std::string_view(text).substr(word_start, at - word_start))) return true;
        word_start = pos;
      }
    }
    if (d::has_office_extension(std::string_view(text).substr(word_start))) return true;
  }
  return false;
}

void collect_salient_term(std::set<std::string>& seen, std::vector<std::string>& terms, std::string_view text) {
  namespace d = turn_utils_detail;
  const std::string_view trimmed = util::trim_unicode(text);
  const std::size_t chars = text_chars::char_count(trimmed);
  if (chars < 6) return;
  const std::string lower = util::ascii_lower(trimmed);
  for (std::string_view stop : d::kStopWords) {
    if (lower == stop) return;
  }
  const bool special = trimmed.find_first_of("0123456789./\\_=:%-") != std::string_view::npos;
  if (!special && chars <= 11) return;
  std::string term(trimmed);
  if (!seen.insert(term).second) return;
  terms.push_back(std::move(term));
}

std::filesystem::path session_dir_under(const std::filesystem::path& base, std::string_view session_id) {
  return base / "sessions" / std::string(session_id);
}

bool is_usable_local_path(std::string_view path) {
  if (path.empty()) return false;
  const std::string lower = util::ascii_lower(path);
  for (std::string_view scheme : {"http://", "https://", "mailto:", "steam:"}) {
    if (lower.starts_with(scheme)) return false;
  }
  return path.starts_with('/') || path.starts_with('\\') || (path.size() >= 3 && path[1] == ':');
}

std::vector<std::filesystem::path> run_work_directories(const std::string& work_dir,
                                                        const std::optional<std::string>& first_extra,
                                                        const std::optional<std::string>& second_extra) {
  std::vector<std::filesystem::path> out;
  auto add = [&](const std::string& candidate) {
    if (!is_usable_local_path(candidate)) return;
    std::error_code ec;
    std::filesystem::path path(candidate);
    if (!std::filesystem::is_directory(path, ec)) path = path.parent_path();
    for (const auto& existing : out) {
      if (existing == path) return;
    }
    out.push_back(std::move(path));
  };
  add(work_dir);
  if (first_extra) add(*first_extra);
  if (second_extra) add(*second_extra);
  return out;
}

llm::LlmContentPart with_replaced_text(const llm::LlmContentPart& part, std::string text) {
  if (std::holds_alternative<llm::LlmContentPart::Text>(part.value)) return llm::LlmContentPart::text(std::move(text));
  return part;
}

std::optional<nlohmann::json> find_nested_entry(const std::vector<NamedGroup>& groups, std::string_view group,
                                                std::string_view entry) {
  for (const auto& candidate : groups) {
    if (candidate.name != group) continue;
    for (const auto& [name, value] : candidate.entries) {
      if (name == entry) return value;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::expected<void, std::string> restore_planning_machine(PlanningSlot& slot, const PlanningProviderRegistry& registry,
                                                          const nlohmann::json& snapshot) {
  std::string provider_name;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.stepped || (slot.machine && !slot.machine->is_initial())) {
      return std::unexpected(std::string("cannot restore after the first step"));
    }
    if (!slot.provider) return std::unexpected(std::string("disabled provider cannot restore a machine"));
    provider_name = *slot.provider;
  }
  const auto found = registry.find(provider_name);
  if (found == registry.end() || !found->second) {
    return std::unexpected("planning provider not registered: " + provider_name);
  }
  auto machine = found->second->restore(snapshot);
  if (!machine) return std::unexpected(machine.error());
  std::lock_guard lock(slot.mutex);
  slot.active = *machine && (*machine)->is_active();
  slot.machine = std::move(*machine);
  return {};
}

}  // namespace hadrel::agent_core
