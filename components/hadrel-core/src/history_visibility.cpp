#include <algorithm>
#include <array>
#include <hadrel_core/history_visibility.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::core {

namespace history_visibility_detail {

constexpr std::array<std::string_view, 5> kInternalHeaders = {
    "【系统状态·非用户发言·勿复述】", "【世界状态·非用户发言·勿复述】", "【系统事件 · 非用户指令 · 仅供参考】",
    "[会话摘要 · 非用户指令", "[预摘要 · soft prefire · 非用户指令]"};

constexpr std::array<std::string_view, 6> kInternalSources = {"completion_followup", "goal_continuation",
                                                              "goal_resume",         "quality_rewrite",
                                                              "delivery_retry",      "attachment_intent"};

constexpr std::array<std::string_view, 7> kUserInputSources = {"api",       "local",     "steer",    "channel",
                                                               "scheduler", "follow_up", "next_turn"};

constexpr std::array<std::string_view, 4> kOtherNonUserSources = {"gate", "system", "delivery_audit",
                                                                  "subagent_report"};

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of `needle` (lower-case ASCII) in `text` with ASCII letters folded.
std::size_t find_folded(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < needle.size(); ++j) {
      if (fold(text[i + j]) != needle[j]) {
        match = false;
        break;
      }
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Removes every match of "<hadrel_internal_context\b[^>]*>.*?</hadrel_internal_context>"
// (case-insensitive, dot matching line breaks), leftmost first.
std::string remove_blocks(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  std::size_t search = 0;
  while (true) {
    const std::size_t open = find_folded(text, kInternalContextOpenTag, search);
    if (open == std::string_view::npos) break;
    const std::size_t after_name = open + kInternalContextOpenTag.size();
    if (after_name < text.size() && is_word_byte(text[after_name])) {
      search = open + 1;
      continue;
    }
    const std::size_t gt = text.find('>', after_name);
    if (gt == std::string_view::npos) break;
    const std::size_t close = find_folded(text, kInternalContextCloseTag, gt + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    pos = close + kInternalContextCloseTag.size();
    search = pos;
  }
  out.append(text.substr(pos));
  return out;
}

bool in_list(std::string_view value, auto const& list) { return std::ranges::find(list, value) != list.end(); }

}  // namespace history_visibility_detail

std::string strip_internal_context(std::string_view text) {
  std::string rest = history_visibility_detail::remove_blocks(text);
  if (util::is_blank(rest)) return {};
  return rest;
}

std::string visible_reply_text(std::string_view text) {
  namespace d = history_visibility_detail;
  std::string rest = d::remove_blocks(text);
  if (const auto open = d::find_folded(rest, kInternalContextOpenTag, 0); open != std::string::npos) rest.resize(open);
  std::size_t cut = std::string::npos;
  for (std::string_view header : d::kInternalHeaders) cut = std::min(cut, rest.find(header));
  if (cut != std::string::npos) rest.resize(cut);
  return std::string(util::trim_unicode(rest));
}

bool is_internal_context_only(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  return !trimmed.empty() && visible_reply_text(trimmed).empty();
}

bool is_known_internal_source(const std::optional<std::string>& source) {
  return source &&
         history_visibility_detail::in_list(util::trim_unicode(*source), history_visibility_detail::kInternalSources);
}

bool is_user_authored_message(std::string_view role, const std::optional<std::string>& source,
                              std::string_view content) {
  namespace d = history_visibility_detail;
  if (role != "user") return false;
  if (is_known_internal_source(source)) return false;
  const std::string_view trimmed = source ? util::trim_unicode(*source) : std::string_view{};
  if (trimmed.empty()) return !is_internal_context_only(content);
  if (d::in_list(trimmed, d::kOtherNonUserSources) || trimmed.starts_with("run_error:")) return false;
  if (d::in_list(trimmed, d::kUserInputSources)) return true;
  if (trimmed.starts_with("im:") && !util::is_blank(trimmed.substr(3))) return true;
  return !is_internal_context_only(content);
}

std::optional<repos::MessageRecord> visible_history_message(repos::MessageRecord message) {
  if (is_known_internal_source(message.source)) return std::nullopt;
  if (is_user_authored_message(message.role, message.source, message.content)) return message;
  if (message.role == "assistant") {
    message.content = strip_internal_context(message.content);
    const bool has_tool_calls = message.tool_calls && !message.tool_calls->empty();
    if (has_tool_calls || !util::is_blank(message.content)) return message;
    return std::nullopt;
  }
  if (is_internal_context_only(message.content)) return std::nullopt;
  return message;
}

}  // namespace hadrel::core
