#include <hadrel_lib/agent/korrin/decision_candidates.hpp>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/tools_policy/tool_relevance.hpp>
#include <hadrel_device/model_profiles.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_util/text.hpp>

#include <algorithm>

namespace hadrel::app::agent_korrin {

const std::vector<std::string_view>& core_capabilities() {
  static const std::vector<std::string_view> names = {
      "read_file",   "write_file", "apply_edit",  "list_dir",     "grep_files",  "glob_files",
      "run_command", "job_output", "ask_user",    "use_skill",    "update_plan", "web_search",
      "get_location", "tool_search", "search_mcp_tool", "use_mcp_tool"};
  return names;
}

std::vector<std::string> select_decision_candidates(std::string_view query, const std::vector<llm::LlmToolDef>& tools) {
  std::vector<std::string> out;
  auto has = [&](std::string_view name) { return std::find(out.begin(), out.end(), name) != out.end(); };
  for (const auto pinned : core_capabilities()) {
    if (out.size() == kMaxCandidateTools) return out;
    const bool present = std::any_of(tools.begin(), tools.end(), [&](const auto& t) { return t.name == pinned; });
    if (present && !has(pinned)) out.emplace_back(pinned);
  }
  for (const std::size_t index : agent_core::rank_tools_for_query(query, tools, kMaxCandidateTools)) {
    if (out.size() == kMaxCandidateTools) break;
    if (!has(tools[index].name)) out.push_back(tools[index].name);
  }
  return out;
}

std::optional<std::string> latest_task_text(const std::vector<repos::MessageRecord>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!agent_core::is_user_authored_message(it->role, it->source, it->content)) continue;
    const std::string_view text = util::trim_unicode(it->content);
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

TierPair resolve_tier_models(const TierInputs& in) {
  const std::string run_model(util::trim_unicode(in.run_model));
  const TierPair same{run_model, run_model, false};
  if (!in.same_tier_model && !in.alternative_model) return same;
  if (in.same_tier_model && !util::is_blank(*in.same_tier_model) &&
      util::trim_unicode(*in.same_tier_model) == run_model) {
    return TierPair{run_model, run_model, true};
  }
  if (in.plan_mode) return same;
  if (in.alternative_model) {
    const std::string alternative(util::trim_unicode(*in.alternative_model));
    if (!alternative.empty() && alternative != run_model) return TierPair{run_model, alternative, false};
  }
  if (!in.profiles) return same;
  // The profile ranking's choice for an ordinary task, kept only when the gateway offers it.
  std::vector<std::string> profiled;
  for (const auto& profile : in.profiles->profiles) profiled.push_back(profile.id);
  if (profiled.empty()) return same;
  const auto picked = device::rank_auto_models(device::AutoContext{}, *in.profiles, profiled).primary;
  const bool listed =
      std::find(in.velmora_model_ids.begin(), in.velmora_model_ids.end(), picked) != in.velmora_model_ids.end();
  if (!picked.empty() && listed && picked != run_model) return TierPair{run_model, picked, false};
  return same;
}

bool core_capability_allowed(std::string_view profile, std::string_view name) {
  if (name == "task" || name == "update_todos") return false;
  if (profile == "plan") return name != "update_plan";
  return name != "present_plan";
}

bool is_extension_capability(std::string_view name) {
  const auto& core = core_capabilities();
  if (std::find(core.begin(), core.end(), name) != core.end()) return false;
  return !(name.size() >= 5 && name.starts_with("mcp__"));
}

std::optional<std::string> first_usable_capability(const std::vector<std::string>& candidates, std::string_view profile,
                                                   const std::set<std::string>& run_tools) {
  const auto& core = core_capabilities();
  for (const auto& name : candidates) {
    const bool in_core = std::find(core.begin(), core.end(), name) != core.end();
    if (in_core && core_capability_allowed(profile, name)) return name;
    if (!in_core && run_tools.contains(name) && is_extension_capability(name)) return name;
  }
  return std::nullopt;
}

}  // namespace hadrel::app::agent_korrin
