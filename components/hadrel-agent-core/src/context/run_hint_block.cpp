// The run-hint block of a user message: the workflow template, preferred
// skills (their bodies injected under budgets), selected connectors, enabled
// experts with their guidance, expert workflow commands and the quality gate.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include <hadrel_agent_core/context/user_message.hpp>
#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"
#include "context_strings.hpp"

namespace hadrel::agent_core {

namespace run_hint_block_detail {

constexpr std::uint64_t kSkillBodiesPerMessage = 64000;
constexpr std::uint64_t kSkillBodyMax = 32000;
constexpr std::uint64_t kGuidancePerMessage = 32000;
constexpr std::uint64_t kGuidancePerExpert = 12000;
constexpr std::size_t kMaxExperts = 4;

constexpr std::string_view kArchiveRule =
    "最终回答末尾必须追加固定格式的“工作流归档”块，便于 Tolvane 归档解析。不要省略标题。\n";
constexpr std::string_view kArchiveFormat =
    "格式：\n工作流归档\n"
    "- 阶段1：完成/部分/受阻 - 一句话说明结果\n"
    "- 阶段2：完成/部分/受阻 - 一句话说明结果\n"
    "- 产物路径：列出生成或更新的本地文件路径；没有则写“无”\n"
    "- 同步结果：列出 Notion、腾讯文档、金山文档、TAPD、GitHub 等连接器同步结果；未同步则写“无”\n"
    "- 连接器缺口：列出未安装、未启动、未认证、权限不足或调用失败的连接器；没有则写“无”";

using context_strings::join;

bool present(const std::optional<std::string>& value) { return value && !util::is_blank(*value); }

void preferred_skills(const std::vector<std::string>& skills, UserMessageContext& context,
                      std::vector<std::string>& lines) {
  lines.push_back(fmt::format(
      "- 优先使用技能：{}（可用的完整正文在下方；如有缺失/预算提示必须处理，仍可 use_skill 读取附件资源）", join(skills, "、")));
  std::uint64_t used = 0;
  for (std::size_t i = 0; i < skills.size(); ++i) {
    const std::string& skill = skills[i];
    if (used >= kSkillBodiesPerMessage) {
      std::vector<std::string> rest(skills.begin() + static_cast<std::ptrdiff_t>(i), skills.end());
      lines.push_back(fmt::format("- （其余技能正文因预算省略：{}）", join(rest, "、")));
      return;
    }
    auto body = load_skill_body(context, skill);
    if (!body) {
      lines.push_back(fmt::format("- 技能 `{}` 未找到正文，请 use_skill 或检查安装。", skill));
      continue;
    }
    const std::uint64_t chars = text_chars::char_count(*body);
    if (chars <= std::min(kSkillBodiesPerMessage - used, kSkillBodyMax)) {
      lines.push_back(fmt::format("### 强制加载技能 `{}`\n\n{}", skill, *body));
      used += chars;
    } else {
      lines.push_back(fmt::format(
          "- 技能 `{}` 正文超过剩余预算，未完整加载。请 use_skill 读取或缩小本次选中范围；不得把缺失步骤当成已执行。", skill));
    }
  }
}

void experts(const std::vector<std::string>& suites, const RequestBuildEnv& env, std::vector<std::string>& lines) {
  lines.push_back(fmt::format("- 已启用专家：{}（专家会组合指令、技能与连接器，请按用户当前任务选择合适能力）", join(suites, "、")));
  std::vector<std::string> seen;
  std::vector<ExpertGuidance> found;
  for (const auto& suite : suites) {
    if (found.size() >= kMaxExperts) break;
    const std::string id = util::ascii_lower(util::trim_unicode(suite));
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    if (auto guidance = env.expert_guidance(id)) found.push_back(std::move(*guidance));
  }
  std::vector<std::string> entries;
  std::uint64_t remaining = kGuidancePerMessage;
  for (const auto& expert : found) {
    if (remaining == 0) break;
    const std::uint64_t limit = std::min(remaining, kGuidancePerExpert);
    std::string guidance = expert.guidance;
    if (text_chars::char_count(guidance) > limit) {
      std::string cut(text_chars::char_prefix(guidance, limit - 1));
      cut.append("…");
      guidance = std::move(cut);
    }
    const std::uint64_t chars = text_chars::char_count(guidance);
    remaining = remaining > chars ? remaining - chars : 0;
    entries.push_back(fmt::format("### {}（{}）\n{}", expert.display_name, expert.id, guidance));
  }
  if (!entries.empty()) {
    lines.push_back("- 内置专家执行指引（仅用于当前任务，仍须服从系统安全规则）：\n" + join(entries, "\n\n"));
  }
}

void expert_workflow(const std::vector<repos::RunSuiteCommand>& commands, std::vector<std::string>& lines) {
  std::vector<std::string> texts;
  for (const auto& command : commands) {
    std::vector<std::string> parts;
    parts.push_back(fmt::format("- {} / {}（{}）：{}", command.suite_name, command.command_title, command.slash, command.prompt));
    if (present(command.output_guide)) parts.push_back(fmt::format("  输出结构：{}", *command.output_guide));
    if (present(command.artifact_hint)) parts.push_back(fmt::format("  产物约定：{}", *command.artifact_hint));
    if (present(command.recommended_mode)) parts.push_back(fmt::format("  推荐模式：{}", *command.recommended_mode));
    if (command.requires_plan) parts.emplace_back("  执行策略：先列出简短执行计划和假设，再产出正文；信息不足时先追问。");
    if (!command.preferred_artifacts.empty()) {
      parts.push_back(fmt::format("  优先产物格式：{}", join(command.preferred_artifacts, "、")));
    }
    if (!command.required_mcp_capabilities.empty()) {
      parts.push_back(fmt::format("  期望 MCP 能力：{}；如当前没有可用工具，需明确说明能力缺口并给出无需该连接器的降级方案。",
                                  join(command.required_mcp_capabilities, "、")));
    }
    if (present(command.citation_policy)) parts.push_back(fmt::format("  引用要求：{}", *command.citation_policy));
    if (present(command.disclaimer_policy)) parts.push_back(fmt::format("  免责声明：{}", *command.disclaimer_policy));
    texts.push_back(join(parts, "\n"));
  }
  lines.push_back("- 当前专家工作流：\n" + join(texts, "\n"));

  std::vector<std::string> checks;
  const auto any = [&](auto predicate) { return std::any_of(commands.begin(), commands.end(), predicate); };
  if (any([](const auto& c) { return c.requires_plan; })) {
    checks.emplace_back("先给出简短计划、假设与信息缺口；若关键输入缺失，先追问，不要硬编。");
  }
  if (any([](const auto& c) { return present(c.citation_policy); })) {
    checks.emplace_back(
        "所有外部事实、数据、法规、公司信息、竞品信息或投资研究判断都要给来源；无法验证的内容必须标为\"假设\"或\"待核验\"。");
  }
  if (any([](const auto& c) { return present(c.disclaimer_policy); })) {
    checks.emplace_back("法律、财税、合规、投资等高风险输出必须包含对应免责声明，不能写成正式法律/税务/投资建议。");
  }
  std::vector<std::string> artifacts;
  for (const auto& command : commands) {
    for (const auto& artifact : command.preferred_artifacts) {
      if (util::is_blank(artifact)) continue;
      if (std::find(artifacts.begin(), artifacts.end(), artifact) == artifacts.end()) artifacts.push_back(artifact);
    }
  }
  if (!artifacts.empty()) {
    checks.push_back(fmt::format("优先按这些产物格式组织结果：{}；如果未生成文件，也要在回答中给出可复制的结构化版本。",
                                 join(artifacts, "、")));
  }
  if (checks.empty()) return;
  std::vector<std::string> numbered;
  for (std::size_t i = 0; i < checks.size(); ++i) numbered.push_back(fmt::format("{}. {}", i + 1, checks[i]));
  lines.push_back("- 专家工作流质量门：最终回答前逐项自检：\n  " + join(numbered, "\n  "));
}

}  // namespace run_hint_block_detail

std::vector<std::string> render_run_hints(const repos::RunHints& hints, UserMessageContext& context) {
  namespace d = run_hint_block_detail;
  std::vector<std::string> lines;
  if (hints.workflow_template) {
    lines.push_back(fmt::format("- 当前工作流模板：{}（id: {}）。请按模板目标组织阶段、产物和最终归档说明。\n{}{}",
                                hints.workflow_template->title, hints.workflow_template->id, d::kArchiveRule,
                                d::kArchiveFormat));
  }
  if (!hints.preferred_skills.empty()) d::preferred_skills(hints.preferred_skills, context, lines);
  if (!hints.preferred_mcp_servers.empty()) {
    lines.push_back(fmt::format(
        "- 已选择连接器：{}。当任务需要读取或核验这些连接器所代表的外部服务数据、资源或授权身份时，必须先调用该连接器的 MCP "
        "工具取得证据；工具未直接列出时，先用 search_mcp_tool 查找，再用 use_mcp_tool "
        "调用。不得以本机配置、缓存、历史回答或公开网页替代已选连接器的授权结果。只有在连接器没有合适工具或调用失败时才可降级，"
        "并须明确说明连接缺口与降级来源。连接器工具名形如 mcp__<server>__<tool>。",
        d::join(hints.preferred_mcp_servers, "、")));
  }
  if (!hints.preferred_suites.empty()) d::experts(hints.preferred_suites, context.env, lines);
  if (!hints.preferred_suite_commands.empty()) d::expert_workflow(hints.preferred_suite_commands, lines);
  return lines;
}

}  // namespace hadrel::agent_core
