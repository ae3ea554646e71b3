#include <hadrel_agent_runtime/checkpoint/checkpoint_file.hpp>

#include "checkpoint_text.hpp"

#include <array>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_core/history_visibility.hpp>
#include <hadrel_util/char_count.hpp>
#include <hadrel_util/siphash.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_runtime {

namespace checkpoint_file_detail {

namespace fs = std::filesystem;
using checkpoint_text::read_text;
using checkpoint_text::split_lines;
using util::char_count;
using util::char_offset;

struct Section {
  std::string_view heading;
  std::string_view guidance;
  std::string_view placeholder;
};

constexpr std::array<Section, 11> kSections = {{
    {"## §1 当前意图", "_用户最近一次明确请求，逐字引用。_", "（暂无）"},
    {"## §2 下一步行动", "_由 §1 与当前进展推导出的下一个具体动作。_", "（暂无）"},
    {"## §3 本会话约定", "_用户在本会话给出的工作偏好与约束；精确值（路径/格式/数字）必须逐字保留。_", "（无）"},
    {"## §4 任务树", "_task 工具中任务的层级视图，标注当前焦点。_", "（暂无）"},
    {"## §5 当前工作", "_本次 checkpoint 之前正在做的事情。_", "（暂无）"},
    {"## §6 涉及的文件与数据源", "_正在读写的文档、表格、数据源及其路径。_", "（暂无）"},
    {"## §7 沉淀知识", "_本会话学到的、对后续任务可复用的事实。_", "（暂无）"},
    {"## §8 错误与修复", "_本会话遇到的错误及解决方式。_", "（无）"},
    {"## §9 运行时状态", "_打开的文档、未完成的产出、外部服务连接等运行时状态。_", "（暂无）"},
    {"## §10 决策与讨论结论", "_通过讨论达成、但没有直接产物的决定。_", "（暂无）"},
    {"## §11 杂项备注", "_不属于 §1-§10 的待澄清问题、引用、旁观察。_", "（暂无）"},
}};

constexpr std::array<std::string_view, 8> kPlaceholders = {"N/A", "n/a", "无", "(none)", "暂无", "(暂无)", "（无）",
                                                           "（暂无）"};

constexpr std::string_view kSectionSign = "## §";
constexpr std::string_view kCoverageEnd = " -->";

std::optional<std::string> optional_string(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// The coverage of a marker's JSON: an object (ids optional, offset and hash
// required) or a four-element array in the same order.
std::optional<CheckpointCoverage> coverage_from_json(const nlohmann::json& value) {
  CheckpointCoverage coverage;
  const nlohmann::json* covered = nullptr;
  const nlohmann::json* next = nullptr;
  const nlohmann::json* offset = nullptr;
  const nlohmann::json* hash = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("coveredThroughMessageId"); it != value.end()) covered = &*it;
    if (auto it = value.find("nextMessageId"); it != value.end()) next = &*it;
    if (auto it = value.find("nextCharOffset"); it != value.end()) offset = &*it;
    if (auto it = value.find("bodyHash"); it != value.end()) hash = &*it;
  } else if (value.is_array() && value.size() == 4) {
    covered = &value[0];
    next = &value[1];
    offset = &value[2];
    hash = &value[3];
  } else {
    return std::nullopt;
  }
  const auto id_ok = [](const nlohmann::json* v) { return !v || v->is_null() || v->is_string(); };
  if (!id_ok(covered) || !id_ok(next) || !offset || !offset->is_number_unsigned() || !hash || !hash->is_string()) {
    return std::nullopt;
  }
  if (covered) coverage.covered_through_message_id = optional_string(*covered);
  if (next) coverage.next_message_id = optional_string(*next);
  coverage.next_char_offset = offset->get<std::uint64_t>();
  coverage.body_hash = hash->get<std::string>();
  return coverage;
}

bool is_followup_source(const std::optional<std::string>& source) {
  if (!source) return false;
  const std::string_view trimmed = util::trim_unicode(*source);
  return trimmed == "goal_continuation" || trimmed == "completion_followup";
}

bool is_user_message_with_id(const repos::MessageRecord& m) {
  return !m.id.empty() && core::is_user_authored_message(m.role, m.source, m.content);
}

std::string cut_content(std::string_view content, std::size_t limit) {
  return truncate_chars_with_ellipsis(escape_section_headings(util::trim_unicode(content)), limit);
}

// The transcript entry of one message; empty when it has none.
std::string transcript_entry(const repos::MessageRecord& m) {
  if (m.role == "assistant") {
    std::string entry;
    const std::string content = cut_content(m.content, 2000);
    if (!content.empty()) entry = "【助手】" + content;
    if (m.tool_calls) {
      for (const auto& call : *m.tool_calls) {
        if (!entry.empty()) entry += '\n';
        entry += fmt::format("【助手→工具】{}({})", call.name, truncate_chars_with_ellipsis(call.arguments, 200));
      }
    }
    return entry;
  }
  if (m.role == "user") {
    const std::string content = cut_content(m.content, 2000);
    return content.empty() ? std::string() : "【用户】" + content;
  }
  if (m.role == "tool") {
    const std::string content = cut_content(m.content, 400);
    return content.empty() ? std::string() : "【工具结果】" + content;
  }
  return {};
}

}  // namespace checkpoint_file_detail

CheckpointDiagnostics stderr_checkpoint_diagnostics() {
  return [](std::string_view line) { util::write_stderr_line(line); };
}

std::string_view checkpoint_skeleton() noexcept {
  static const std::string text = [] {
    std::string out = "# 会话检查点\n_由 checkpoint writer 自动维护；结构跨次保留，只更新各节内容。_\n\n";
    bool first = true;
    for (const auto& section : checkpoint_file_detail::kSections) {
      if (!first) out += '\n';
      first = false;
      out += fmt::format("{}\n{}\n{}\n", section.heading, section.guidance, section.placeholder);
    }
    return out;
  }();
  return text;
}

const std::vector<std::string>& checkpoint_heading_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (const auto& section : checkpoint_file_detail::kSections) out.emplace_back(section.heading);
    return out;
  }();
  return lines;
}

std::string checkpoint_coverage_marker(const CheckpointCoverage& coverage) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["coveredThroughMessageId"] = coverage.covered_through_message_id
                                         ? nlohmann::ordered_json(*coverage.covered_through_message_id)
                                         : nlohmann::ordered_json(nullptr);
  value["nextMessageId"] = coverage.next_message_id ? nlohmann::ordered_json(*coverage.next_message_id)
                                                    : nlohmann::ordered_json(nullptr);
  value["nextCharOffset"] = coverage.next_char_offset;
  value["bodyHash"] = coverage.body_hash;
  return std::string(kCoverageMarkerPrefix) + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         std::string(checkpoint_file_detail::kCoverageEnd);
}

std::optional<std::pair<std::string, CheckpointCoverage>> parse_checkpoint_coverage(std::string_view text) {
  namespace d = checkpoint_file_detail;
  const std::size_t at = text.rfind(kCoverageMarkerPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view tail = util::trim_unicode(text.substr(at + kCoverageMarkerPrefix.size()));
  if (tail.size() < d::kCoverageEnd.size() || !tail.ends_with(d::kCoverageEnd)) return std::nullopt;
  const auto value = nlohmann::json::parse(tail.substr(0, tail.size() - d::kCoverageEnd.size()), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  auto coverage = d::coverage_from_json(value);
  if (!coverage) return std::nullopt;
  std::string body(text.substr(0, at));
  if (util::default_hash_str(body) != coverage->body_hash) return std::nullopt;
  return std::make_pair(std::move(body), std::move(*coverage));
}

bool checkpoint_text_is_usable(std::string_view text) {
  namespace d = checkpoint_file_detail;
  if (util::is_blank(text)) return false;
  std::set<unsigned> seen;
  std::size_t body = 0;
  for (std::string_view line : d::split_lines(text)) {
    if (line.starts_with(d::kSectionSign)) {
      const std::string_view rest = line.substr(d::kSectionSign.size());
      std::size_t digits = 0;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      if (digits > 0 && digits <= 3) {
        unsigned number = 0;
        for (char c : rest.substr(0, digits)) number = number * 10 + static_cast<unsigned>(c - '0');
        if (number >= 1 && number <= 11) seen.insert(number);
      }
      continue;
    }
    if (line.starts_with("# ") || line.starts_with("#\t")) continue;
    const std::string_view trimmed = util::trim_unicode(line);
    if (trimmed.empty()) continue;
    if (trimmed.size() > 1 && trimmed.front() == '_' && trimmed.back() == '_') continue;
    if (std::find(d::kPlaceholders.begin(), d::kPlaceholders.end(), trimmed) != d::kPlaceholders.end()) continue;
    body += d::char_count(trimmed);
  }
  return seen.size() >= 8 && body >= 80;
}

std::string checkpoint_text_for_context(std::string_view text) {
  std::string body(text);
  if (auto parsed = parse_checkpoint_coverage(text)) body = std::move(parsed->first);
  if (util::char_count(body) <= kCheckpointContextChars) return body;
  body.resize(util::char_offset(body, kCheckpointContextChars));
  body += kCheckpointContextCut;
  return body;
}

bool checkpoint_is_usable(const std::filesystem::path& session_dir) {
  const auto text = checkpoint_file_detail::read_text(session_dir / kCheckpointFileName);
  return text && checkpoint_text_is_usable(*text);
}

std::optional<std::string> read_existing_checkpoint(const std::filesystem::path& session_dir) {
  for (std::string_view name : {kCheckpointFileName, kCheckpointFallbackFileName}) {
    auto text = checkpoint_file_detail::read_text(session_dir / name);
    if (text && !util::is_blank(*text)) return text;
  }
  return std::nullopt;
}

std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t limit) {
  namespace d = checkpoint_file_detail;
  if (d::char_count(text) <= limit) return std::string(text);
  return std::string(text.substr(0, d::char_offset(text, limit))) + "\u2026";
}

std::string escape_section_headings(std::string_view text) {
  namespace d = checkpoint_file_detail;
  std::string out;
  bool first = true;
  for (std::string_view line : d::split_lines(text)) {
    if (!first) out += '\n';
    first = false;
    std::size_t lead = 0;
    while (lead < line.size()) {
      std::size_t next = lead;
      if (!util::is_unicode_white_space(util::next_code_point(line, next))) break;
      lead = next;
    }
    if (line.substr(lead).starts_with(d::kSectionSign)) out += '\\';
    out += line;
  }
  return out;
}

std::string render_message_transcript(const std::vector<repos::MessageRecord>& messages) {
  namespace d = checkpoint_file_detail;
  std::string out;
  for (const auto& message : messages) {
    std::string entry = d::transcript_entry(message);
    if (entry.empty()) continue;
    if (!out.empty()) out += '\n';
    out += entry;
  }
  const std::size_t total = d::char_count(out);
  if (total <= kCheckpointExcerptChars) return out;
  const std::size_t omitted = total - kCheckpointExcerptChars;
  return fmt::format("…（前 {} 字符已省略）\n{}", omitted, std::string_view(out).substr(d::char_offset(out, omitted)));
}

CheckpointExcerpt build_checkpoint_excerpt(const std::vector<repos::MessageRecord>& messages,
                                           const CheckpointCoverage& coverage) {
  namespace d = checkpoint_file_detail;
  std::size_t start = 0;
  const auto index_of = [&](const std::optional<std::string>& id) -> std::optional<std::size_t> {
    if (!id) return std::nullopt;
    for (std::size_t i = 0; i < messages.size(); ++i)
      if (messages[i].id == *id) return i;
    return std::nullopt;
  };
  if (auto next = index_of(coverage.next_message_id)) {
    start = *next;
  } else if (auto covered = index_of(coverage.covered_through_message_id)) {
    start = *covered + 1;
  }

  CheckpointExcerpt out;
  out.coverage = coverage;
  std::size_t excerpt_chars = 0;
  bool consumed_all = true;
  for (std::size_t i = start; i < messages.size(); ++i) {
    const auto& m = messages[i];
    const std::uint64_t offset =
        coverage.next_message_id && m.id == *coverage.next_message_id ? coverage.next_char_offset : 0;
    if (d::is_followup_source(m.source)) {
      out.coverage.covered_through_message_id = m.id;
      out.coverage.next_message_id.reset();
      out.coverage.next_char_offset = 0;
      continue;
    }
    const bool user = d::is_user_message_with_id(m);
    const std::string text = user ? m.content : truncate_chars_with_ellipsis(render_message_transcript({m}), 2000);
    if (excerpt_chars + 200 >= kCheckpointExcerptChars) {
      consumed_all = false;
      break;
    }
    const std::size_t room = kCheckpointExcerptChars - 200 - excerpt_chars;
    const std::size_t length = d::char_count(text);
    const std::size_t rest = length > offset ? length - static_cast<std::size_t>(offset) : 0;
    if (!user && rest > room) {
      consumed_all = false;
      break;
    }
    const std::size_t taken = std::min(rest, room);
    const std::size_t from = d::char_offset(text, static_cast<std::size_t>(offset));
    const std::string_view piece = std::string_view(text).substr(from);
    const std::string part(piece.substr(0, d::char_offset(piece, taken)));
    const std::string entry = fmt::format("[{} id={} chars={}..{}]\n{}\n", m.role, m.id, offset, offset + taken,
                                          escape_section_headings(part));
    out.text += entry;
    excerpt_chars += d::char_count(entry);
    if (taken < rest) {
      out.coverage.next_message_id = m.id;
      out.coverage.next_char_offset = offset + taken;
      consumed_all = false;
      break;
    }
    out.coverage.covered_through_message_id = m.id;
    out.coverage.next_message_id.reset();
    out.coverage.next_char_offset = 0;
  }
  if (consumed_all) {
    out.coverage.next_message_id.reset();
    out.coverage.next_char_offset = 0;
  }
  return out;
}

std::string strip_code_fence(std::string_view reply) {
  const std::string_view trimmed = util::trim_unicode(reply);
  if (!trimmed.starts_with("```")) return std::string(trimmed);
  const std::size_t line_end = trimmed.find('\n');
  const std::string_view rest = line_end == std::string_view::npos ? trimmed.substr(3) : trimmed.substr(line_end + 1);
  if (rest.size() >= 3 && rest.ends_with("```")) {
    return std::string(util::trim_unicode(rest.substr(0, rest.size() - 3)));
  }
  return std::string(trimmed);
}

bool has_all_section_headings(std::string_view text) {
  for (int n = 1; n <= 11; ++n) {
    if (text.find(fmt::format("## §{}", n)) == std::string_view::npos) return false;
  }
  return true;
}

std::string_view checkpoint_writer_prompt() noexcept {
  static constexpr std::string_view kPrompt =
      "你是 Tolvane 的 checkpoint writer——一个专职维护「会话检查点」的子智能体。\n"
      "你会收到：(a) 现有 checkpoint.md 全文；(b) 自上次 checkpoint 以来新增的对话摘录；(c) 当前任务树。\n"
      "你的输出会**原样覆盖** checkpoint.md，所以你必须输出完整的新文件内容。\n"
      "\n"
      "硬性规则：\n"
      "1. 必须保留全部 11 个 `## §N` 标题行和其下的斜体说明行（_…_），一行不许改、不许删、不许增。\n"
      "2. 只更新各节正文：把旧内容与新对话调和——新信息合并进来，被推翻的删掉，仍然成立的保留。"
      "§1 保留当前目标与范围，§2 保留选定的做法与下一个待解决的问题，§10 保留影响路线的假设与未决分歧；"
      "区分用户的要求、agent 的假设和尚未回答的信息，缺失的内容不要编造；"
      "即使没有正式计划也要保留对任务的理解，不能只剩文件路径和完成进度。\n"
      "3. §1 必须包含至少一段用户原话的引用（用 > 块引用）；§2 尽量引用用户说过的下一步。\n"
      "4. 用户给出的精确值（路径、格式要求、数字、名称）逐字保留在 §3 或对应分节；"
      "输出格式只按用户自己的原话记录为约定，agent 自行选择的办公格式（通过 use_skill office-* 或系统默认）"
      "不是用户约定，不得写入 §3。\n"
      "5. §4 任务树以收到的「当前任务树」为准，原样誊写并在当前进行项后标注（← 当前）。\n"
      "6. 工作偏好→§3；跨任务事实→§7；错误+修法→§8；讨论结论→§10；其余杂项→§11。\n"
      "7. 整份文件控制在 4000 字以内：每节只留要点，旧的已完成细节可以压缩成一行。\n"
      "8. 形如「…（本节全文 … 字已外溢至 … 查看）」的指针行表示该节全文在外部文件中：该节没有新内容时原样保留指针行；"
      "有新内容时写在指针行之前；外溢由系统处理。\n"
      "9. 直接输出 markdown 全文，不要用三个反引号的代码块包裹，不要任何解释性开场白或结尾。\n"
      "10. 当对话或磁盘显示 outputs/ 下已有真实的 pptx、docx、xlsx 或 pdf 文件时，§2 及之后各节不得编造"
      "「尚未交付」「复查全部 N 页后再交付」之类的收尾仪式；已完成的文件记为已在 outputs/ 中，"
      "剩余的视觉检查只是可选的打磨，不是交付关卡；不得新增或改写 `## §N` 标题行。\n";
  return kPrompt;
}

std::string checkpoint_writer_user_message(std::string_view existing, std::string_view task_tree,
                                           std::string_view excerpt) {
  return fmt::format(
      "【现有 checkpoint.md】\n{}\n\n【当前任务树】\n{}\n\n【自上次 checkpoint 以来的新增对话摘录】\n{}\n\n"
      "请输出调和后的完整 checkpoint.md。",
      existing, task_tree.empty() ? std::string_view("（无任务）") : task_tree, excerpt);
}

std::string_view checkpoint_outcome_name(CheckpointOutcome outcome) noexcept {
  switch (outcome) {
    case CheckpointOutcome::written: return "Written";
    case CheckpointOutcome::nop_usable: return "NopUsable";
    case CheckpointOutcome::nop_missing: return "NopMissing";
    case CheckpointOutcome::failed: return "Failed";
    case CheckpointOutcome::wait_timed_out: return "WaitTimedOut";
    case CheckpointOutcome::stale_generation: return "StaleGeneration";
  }
  return "Failed";
}

std::string degraded_checkpoint_text(std::string_view transcript) {
  return fmt::format(
      "# 会话检查点（降级保存）\n\n> ⚠️ 本文件由降级机制生成（LLM writer 连续失败 {} 次）。\n"
      "> 内容为原始消息摘录，未经 LLM 结构化重写。\n\n## 消息摘录\n\n{}",
      kCheckpointFailureLimit, transcript);
}

}  // namespace hadrel::agent_runtime
