#include <hadrel_lib/agent/setup/planning_setup.hpp>

#include <hadrel_db/connection.hpp>
#include <hadrel_repos/run_plans_repo.hpp>
#include <hadrel_types/plan_checks.hpp>
#include <hadrel_util/text.hpp>

#include <algorithm>
#include <set>

namespace hadrel::app::agent_setup {
namespace planning_setup_detail {

std::string bullet_section(std::string_view heading, const std::vector<std::string_view>& lines) {
  std::string out(heading);
  for (auto line : lines) {
    out += "\n- ";
    out += line;
  }
  return out;
}

}  // namespace planning_setup_detail

using namespace planning_setup_detail;

std::optional<std::string> planning_section_text(types::PlanningPolicy policy) {
  switch (policy) {
    case types::PlanningPolicy::never:
      return std::nullopt;
    case types::PlanningPolicy::always:
      return bullet_section(
          "【强制规划契约】",
          {"当前策略为 Always：必须先调用 `update_plan` 提交 brief 或 deep 计划，再执行有副作用的工具。",
           "不得跳过规划，也不得使用 `decision=\"direct\"`。",
           "只读侦察可以先做；获得足够事实后必须提交计划，再开始有副作用的执行。",
           "普通工具失败是证据，不是自动重规划指令。仅当方案不可行时再修订计划（沿用 `planId`、递增 `version`，并提供 "
           "`changeReason`）。"});
    case types::PlanningPolicy::auto_:
      break;
  }
  return bullet_section(
      "【默认模式的执行与规划】",
      {"先在内部判断任务目标、关键未知和处理路线；可以简短说明范围、假设和方法，不展示隐藏推理或复述系统规则。理解任务不依赖计划工具。",
       "多个相互依赖、可分别核验的阶段或多种交付物需要持续跟踪时，先用 update_plan "
       "记录简短的真实步骤；不要求凑固定步数或事后补清单。步骤体现如何推进目标，避免仅罗列工具名。",
       "已决定让多个子代理协同完成复杂任务并汇总交付时，先用 update_plan "
       "记录本轮真实分工、汇总和核验步骤，再批量派遣；收到结果后按实际进展更新，不从子代理名单或工具调用事后编造计划。",
       "单个明确动作可以由一次答复、一次查询或一次业务工具完成时，直接执行，不为口头总结建清单。带工具调用的轮次最多用一两"
       "句说明当前动作，禁止复述系统规则或输出工具协议；推进也可以是定向调查或解决关键歧义。",
       "使用计划时保留简短 title/status，可按需要记录 goal、constraints、assumptions、unknowns，区分用户要求和自己的假设。"
       "执行中仅一项 in_progress，有实质进展再更新；普通工具失败不等于自动重写计划。调用后不要在正文复述步骤全文。",
       "计划不是工具许可证，也不是完成证明；权限由工具规则决定，由你判断结果是否覆盖用户目标、证据是否足够以及何时结束。"});
}

std::vector<PlanningProvider> planning_providers(types::PlanningPolicy policy) {
  PlanningProvider product;
  product.name = "planning.product";
  product.policy = policy;
  if (auto text = planning_section_text(policy)) {
    product.sections.push_back(PlanningSection{std::string(kPlanningBundleName), std::string(util::trim_unicode(*text))});
  }
  if (policy != types::PlanningPolicy::never) {
    product.tools.push_back(PlanningToolContribution{"update_plan", std::string(kUpdatePlanDescription)});
  }
  PlanningProvider none;
  none.name = "planning.none";
  none.policy = policy;
  return {std::move(product), std::move(none)};
}

std::expected<void, std::string> PlanningRegistry::add(PlanningProvider provider) {
  std::set<std::string> sections;
  std::set<std::string> tools;
  for (const auto& existing : providers_) {
    for (const auto& s : existing.sections) sections.insert(s.name);
    for (const auto& t : existing.tools) tools.insert(t.name);
  }
  for (const auto& section : provider.sections) {
    if (util::is_blank(section.text)) return std::unexpected("provider " + provider.name + " has an empty prompt section");
    if (!sections.insert(section.name).second) {
      return std::unexpected("provider " + provider.name + " repeats prompt section " + section.name);
    }
  }
  for (const auto& tool : provider.tools) {
    if (util::is_blank(tool.description)) {
      return std::unexpected("provider " + provider.name + " has an empty tool description");
    }
    if (!tools.insert(tool.name).second) return std::unexpected("provider " + provider.name + " repeats tool " + tool.name);
  }
  providers_.push_back(std::move(provider));
  return {};
}

PlanningState PlanningRegistry::build(types::PlanningPolicy policy) const {
  PlanningState state;
  state.policy = policy;
  for (const auto& provider : providers_) {
    for (const auto& s : provider.sections) state.bundles.push_back(s);
    for (const auto& t : provider.tools) state.tools.push_back(t.name);
  }
  return state;
}

std::expected<PlanningState, LoopExit> set_up_planning(db::DbConnection& conn, std::string_view run_id,
                                                       std::string_view session_id, types::PlanningPolicy policy) {
  PlanningRegistry registry;
  for (auto& provider : planning_providers(policy)) {
    if (auto added = registry.add(std::move(provider)); !added) {
      return std::unexpected(LoopExit::failed(std::string(kPlanningBuildPrefix) + added.error()));
    }
  }
  PlanningState state = registry.build(policy);
  auto snapshot = repos::get_run_plan(conn, run_id);
  if (!snapshot) {
    state.notices.push_back({"planning.snapshot_read_failed", snapshot.error().text()});
    return state;
  }
  if (!*snapshot) return state;
  auto& plan = **snapshot;
  if (plan.session_id != session_id) {
    state.notices.push_back({"planning.snapshot_invalid", "计划快照会话不匹配：snapshot session=" + plan.session_id +
                                                              "，当前 session=" + std::string(session_id)});
    return state;
  }
  if (auto valid = types::validate_plan_spec(plan.spec); !valid) {
    state.notices.push_back({"planning.snapshot_invalid", valid.error()});
    return state;
  }
  state.plan = std::move(plan);
  return state;
}

}  // namespace hadrel::app::agent_setup
