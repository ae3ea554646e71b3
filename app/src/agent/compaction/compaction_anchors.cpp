#include <hadrel_lib/agent/compaction/compaction_anchors.hpp>

#include <algorithm>
#include <array>
#include <memory>

#include <re2/re2.h>

#include <hadrel_agent_core/context/compaction_engine.hpp>
#include <hadrel_agent_runtime/checkpoint/checkpoint_file.hpp>
#include <hadrel_util/char_count.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_compaction {

namespace compaction_anchors_detail {

constexpr std::size_t kMinAnchorChars = 6;
constexpr std::size_t kPlainAnchorChars = 11;
constexpr std::size_t kMaxMissing = 5;
constexpr std::size_t kAlertLimit = 400;

constexpr std::array<std::string_view, 31> kStopWords = {
    "the",    "and",    "that",  "this",   "with",  "from", "have", "your", "what", "error", "failed",
    "failure", "timeout", "exception", "command", "result", "output", "input", "value", "status", "note", "file",
    "path",   "错误",   "失败",  "文件",   "路径",  "结果", "输出", "输入", "状态"};

// Word and white-space classes of Unicode text (RE2's \w and \s are ASCII only).
#define HADREL_ANCHOR_W "[\\pL\\pM\\pN\\p{Pc}]"
#define HADREL_ANCHOR_S "[\\t\\n\\x0B\\f\\r\\p{Z}\\x{85}]"
#define HADREL_ANCHOR_NAME "[^\\t\\n\\x0B\\f\\r\\p{Z}\\x{85}\"'`<>|?*\\n\\\\/]"

struct AnchorPattern {
  const char* expression;
  int group;  // 0: the whole match
  bool squeeze_space;
};

constexpr std::array<AnchorPattern, 8> kPatterns = {{
    {"\"([^\"\\n]{4,80})\"", 1, false},
    {"'([^'\\n]{4,80})'", 1, false},
    {"`([^`\\n]{4,80})`", 1, false},
    {"(?:[A-Za-z]:[\\\\/]|[\\\\/]|\\.{1,2}[\\\\/])(?:" HADREL_ANCHOR_NAME "+[\\\\/])*" HADREL_ANCHOR_NAME
     "+\\.[A-Za-z0-9]{1,8}",
     0, false},
    {"(?:^|" HADREL_ANCHOR_S "|[\"'`（(])((?:" HADREL_ANCHOR_NAME "+[\\\\/])+" HADREL_ANCHOR_NAME
     "+\\.[A-Za-z0-9]{1,8})",
     1, false},
    {"[" "\\pL\\pM\\pN\\p{Pc}" ".-]{2,40}" HADREL_ANCHOR_S "*[=:：]" HADREL_ANCHOR_S "*[" "\\pL\\pM\\pN\\p{Pc}"
     "./:%-]{1,60}",
     0, true},
    {"(?:^|[^A-Za-z0-9_])([A-Z][A-Z0-9_]{3,}|0x[0-9A-Fa-f]{4,8}|[A-Za-z][" "\\pL\\pM\\pN\\p{Pc}"
     "-]*[Ee]rror[" "\\pL\\pM\\pN\\p{Pc}" "-]*|[" "\\pL\\pM\\pN\\p{Pc}" "-]*(?:exception|failed|timeout)["
     "\\pL\\pM\\pN\\p{Pc}" "-]*)(?:$|[^A-Za-z0-9_])",
     1, false},
    {"[" "\\pL\\pM\\pN\\p{Pc}" "-]{2,40}\\.[" "\\pL\\pM\\pN\\p{Pc}" ".-]{2,40}", 0, false},
}};

#undef HADREL_ANCHOR_W
#undef HADREL_ANCHOR_S
#undef HADREL_ANCHOR_NAME

const std::vector<std::unique_ptr<re2::RE2>>& compiled_patterns() {
  static const std::vector<std::unique_ptr<re2::RE2>> compiled = [] {
    std::vector<std::unique_ptr<re2::RE2>> out;
    re2::RE2::Options options;
    options.set_log_errors(false);
    for (const auto& pattern : kPatterns) out.push_back(std::make_unique<re2::RE2>(pattern.expression, options));
    return out;
  }();
  return compiled;
}

bool is_stop_word(std::string_view text) {
  const std::string lower = util::ascii_lower(text);
  return std::find(kStopWords.begin(), kStopWords.end(), lower) != kStopWords.end();
}

std::string without_white_space(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = util::next_code_point(text, pos);
    if (!util::is_unicode_white_space(cp)) out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace compaction_anchors_detail

void collect_anchor(std::set<std::string>& seen, std::vector<std::string>& anchors, std::string_view candidate) {
  namespace d = compaction_anchors_detail;
  const std::string_view trimmed = util::trim_unicode(candidate);
  const std::size_t chars = util::char_count(trimmed);
  if (chars < d::kMinAnchorChars || d::is_stop_word(trimmed)) return;
  const bool structured = trimmed.find_first_of("0123456789./\\_=:%-") != std::string_view::npos;
  if (!structured && chars <= d::kPlainAnchorChars) return;
  if (!seen.insert(std::string(trimmed)).second) return;
  anchors.emplace_back(trimmed);
}

std::vector<std::string> extract_anchors(std::string_view text) {
  namespace d = compaction_anchors_detail;
  std::set<std::string> seen;
  std::vector<std::string> anchors;
  const auto& patterns = d::compiled_patterns();
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    const re2::RE2& re = *patterns[p];
    if (!re.ok()) continue;
    const int group = d::kPatterns[p].group;
    std::array<re2::StringPiece, 2> groups;
    std::size_t pos = 0;
    while (pos <= text.size() &&
           re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), re2::RE2::UNANCHORED, groups.data(),
                    group + 1)) {
      const re2::StringPiece whole = groups[0];
      const re2::StringPiece captured = groups[static_cast<std::size_t>(group)];
      if (captured.data() != nullptr) {
        const std::string_view found(captured.data(), captured.size());
        if (d::kPatterns[p].squeeze_space) {
          collect_anchor(seen, anchors, d::without_white_space(found));
        } else {
          collect_anchor(seen, anchors, found);
        }
      }
      const std::size_t end = static_cast<std::size_t>(whole.data() - text.data()) + whole.size();
      pos = whole.empty() ? end + 1 : end;
    }
  }
  std::sort(anchors.begin(), anchors.end());
  return anchors;
}

std::string premise_alert_text(const std::vector<std::string>& missing) {
  std::string text(kPremiseAlertHead);
  text += '\n';
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) text += '\n';
    text += "- " + missing[i];
  }
  text += '\n';
  text += kPremiseAlertTail;
  if (util::char_count(text) > compaction_anchors_detail::kAlertLimit) {
    text = util::cut_chars(text, compaction_anchors_detail::kAlertLimit - 1);  // adds the "…"
  }
  return text;
}

void check_compaction_anchors(CompactionState& state, std::string_view replaced,
                              const std::vector<repos::MessageRecord>& compacted, std::optional<std::string_view> extra) {
  std::string visible = agent_core::join_message_texts(compacted);
  std::optional<std::string> reference;
  if (state.switches.checkpoints && !state.data_root.empty()) {
    reference = agent_runtime::read_existing_checkpoint(state.session_dir());
  }
  if (!reference && extra) reference = std::string(*extra);
  if (reference && !util::is_blank(*reference)) {
    visible += '\n';
    visible += *reference;
  }
  if (!state.premise.alert && !state.premise.given) {
    std::vector<std::string> missing;
    for (auto& anchor : extract_anchors(replaced)) {
      if (visible.find(anchor) != std::string::npos) continue;
      missing.push_back(std::move(anchor));
      if (missing.size() == compaction_anchors_detail::kMaxMissing) break;
    }
    if (!missing.empty()) state.premise.alert = premise_alert_text(missing);
  }
  if (!state.premise.given) {
    if (auto alert = std::exchange(state.premise.alert, std::nullopt)) {
      state.premise.given = true;
      state.notices.push_back(std::move(*alert));
    }
  }
}

}  // namespace hadrel::app::agent_compaction
