#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include <hadrel_lib/agent/run/permission_request.hpp>
#include <hadrel_util/char_count.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run {
namespace explanation_detail {

constexpr std::array<std::string_view, 8> kImpactWords = {"read",   "modify",  "delete",    "system",
                                                          "network", "package", "write_new", "system_probe"};
constexpr std::array<std::string_view, 5> kForbidden = {"建议同意", "放心点", "没有风险", "safe to allow",
                                                        "please approve"};

using util::cut_chars;

std::string lower_text(std::string_view text) {
  std::string out;
  for (char32_t cp : util::code_points(text)) {
    if (cp >= U'A' && cp <= U'Z') cp = cp - U'A' + U'a';
    util::append_utf8(out, cp);
  }
  return out;
}

}  // namespace explanation_detail

std::optional<nlohmann::json> sampling_overrides_from(const nlohmann::json& parameters) {
  if (!parameters.is_object()) return std::nullopt;
  nlohmann::json overrides = nlohmann::json::object();
  if (auto t = parameters.find("temperature"); t != parameters.end() && t->is_number()) {
    const double value = t->get<double>();
    overrides["temperature"] = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 2.0);
  }
  auto max_tokens = parameters.find("max_tokens");
  if (max_tokens == parameters.end() || !max_tokens->is_number_integer()) max_tokens = parameters.find("maxTokens");
  if (max_tokens != parameters.end() && max_tokens->is_number_integer() &&
      (max_tokens->is_number_unsigned() || max_tokens->get<std::int64_t>() >= 0)) {
    std::uint64_t value = max_tokens->get<std::uint64_t>();
    overrides["max_tokens"] = std::clamp<std::uint64_t>(value, 1, 128000);
  }
  auto top_p = parameters.find("top_p");
  if (top_p == parameters.end() || !top_p->is_number()) top_p = parameters.find("topP");
  if (top_p != parameters.end() && top_p->is_number()) {
    const double value = top_p->get<double>();
    overrides["top_p"] = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
  }
  if (overrides.empty()) return std::nullopt;
  return overrides;
}

std::string denied_target_entry(std::string_view first, std::string_view second) {
  std::string entry(first);
  entry.push_back('\0');
  entry.append(second);
  return entry;
}

std::optional<std::string> find_denied_target(const std::set<std::string>& denied, std::string_view permission_key,
                                              const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (denied.contains(denied_target_entry(permission_key, path)) || denied.contains(denied_target_entry("*", path))) {
      return path;
    }
  }
  return std::nullopt;
}

bool wants_model_explanation(std::string_view card_title, std::string_view tool_name,
                             const std::optional<std::string>& command) {
  const std::string_view title = util::trim_unicode(card_title);
  if (title.empty() || title == "命令执行") return true;
  for (std::string_view word : {"系统命令", "高风险命令", "查询命令", "管道", "链式"}) {
    if (title.find(word) != std::string_view::npos) return true;
  }
  if ((tool_name == "run_command" || tool_name == "bash" || tool_name == "shell") && command) {
    return command->find(".py") != std::string::npos || command->find("&&") != std::string::npos ||
           command->find('|') != std::string::npos || command->size() >= 81;
  }
  return false;
}

std::optional<PermissionExplanation> read_permission_explanation(std::string_view answer) {
  using namespace explanation_detail;
  const auto open = answer.find('{');
  const auto close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto parsed = nlohmann::json::parse(answer.substr(open, close - open + 1), nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto title = parsed.find("title");
  if (title == parsed.end() || !title->is_string() || title->get_ref<const std::string&>().empty()) return std::nullopt;
  PermissionExplanation explanation;
  explanation.title = title->get<std::string>();
  auto body = parsed.find("body");
  explanation.body = body != parsed.end() && body->is_string() ? body->get<std::string>() : std::string();
  if (explanation.body.empty()) explanation.body = "请查看详细信息中的命令后再决定是否允许。";
  const std::string checked = lower_text(explanation.title + explanation.body);
  for (auto phrase : kForbidden) {
    if (checked.find(phrase) != std::string::npos) return std::nullopt;
  }
  if (auto impact = parsed.find("impact"); impact != parsed.end() && impact->is_array()) {
    for (const auto& word : *impact) {
      if (word.is_string() &&
          std::find(kImpactWords.begin(), kImpactWords.end(), word.get_ref<const std::string&>()) != kImpactWords.end()) {
        explanation.impact.push_back(word.get<std::string>());
      }
    }
  }
  if (explanation.impact.empty()) explanation.impact.push_back("modify");
  explanation.title = cut_chars(explanation.title, 32);
  explanation.body = cut_chars(explanation.body, 200);
  return explanation;
}

std::string explanation_system_prompt(const std::optional<std::string>& language_tag) {
  const bool chinese = !language_tag || util::ascii_lower(*language_tag).starts_with("zh");
  if (!chinese) {
    return "You help users understand a pending permission request.\n"
           "Output JSON only (no markdown fences):\n"
           "{\"title\":\"max 24 chars\",\"body\":\"1-3 sentences: what it is, what it will do, whether it changes "
           "system/deletes/network\",\"impact\":[\"write_new|read|modify|delete|system|network|package\"]}\n"
           "\n"
           "Rules:\n"
           "1. Describe only; never say \"approve\", \"safe\", or \"no risk\".\n"
           "2. Call out delete / network / outside workspace / system changes.\n"
           "3. If unsure, say \"may\". Do not invent file names.\n"
           "4. Plain language; no shell jargon as the title.";
  }
  return "你是安全审批助手。用户将看到一条需要确认的操作。\n"
         "只输出 JSON（不要 markdown 代码块）：\n"
         "{\"title\":\"简体中文，不超过 24 个字\",\"body\":\"1-3 句：这是什么、将做什么、是否改动系统/删除/联网\","
         "\"impact\":[\"write_new|read|modify|delete|system|network|package\"]}\n"
         "\n"
         "规则：\n"
         "1. 只做说明；不要写「建议同意」「没有风险」「可以放心点允许」之类的话。\n"
         "2. 涉及删除、访问外部网络、写入工作区以外的位置或更改系统时，必须点明。\n"
         "3. 不确定时写「可能」，不要编造文件名。\n"
         "4. 用日常语言；标题里不要出现 shell、run_command、管道/链式 等开发术语。";
}

std::string explanation_user_text(const ExplanationFacts& facts) {
  using explanation_detail::cut_chars;
  std::string text = fmt::format("工具：{}\n风险档位：R{}\n", facts.tool_name, facts.risk_tier);
  if (facts.card) text += fmt::format("规则摘要标题：{}\n规则摘要说明：{}\n", facts.card->title, facts.card->body);
  if (facts.task_excerpt && !facts.task_excerpt->empty()) {
    text += "用户任务摘录：" + cut_chars(*facts.task_excerpt, 200) + "\n";
  }
  if (facts.command) text += "将执行的命令：\n" + cut_chars(*facts.command, 1500) + "\n";
  if (facts.path) text += "路径：" + cut_chars(*facts.path, 300) + "\n";
  if (facts.cwd) text += "工作目录：" + cut_chars(*facts.cwd, 300) + "\n";
  text += "请输出 JSON。";
  return text;
}

}  // namespace hadrel::app::agent_run
