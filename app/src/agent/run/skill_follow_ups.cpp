#include <hadrel_lib/agent/run/skill_follow_ups.hpp>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_agent_core/sandbox/path_rules.hpp>
#include <hadrel_lib/agent/run/follow_up_guidance.hpp>
#include <hadrel_lib/agent/run/tool_output_finalisation.hpp>

namespace hadrel::app::agent_run {
namespace skill_follow_ups_detail {

struct FoundFile {
  std::string skill;
  std::string file;
  std::string source;
};

std::vector<std::string> string_members(std::string_view argument_text, std::initializer_list<const char*> names) {
  std::vector<std::string> values;
  const auto arguments = nlohmann::json::parse(argument_text, nullptr, false);
  if (!arguments.is_object()) return values;
  for (const char* name : names) {
    auto found = arguments.find(name);
    if (found != arguments.end() && found->is_string()) values.push_back(found->get<std::string>());
  }
  return values;
}

// The argument members searched for an office file, in order, per tool.
std::vector<std::string> searched_values(std::string_view tool_name, std::string_view argument_text) {
  if (tool_name == "run_command") {
    auto command = string_members(argument_text, {"command"});
    // A command that already runs an office skill's script has its skill loaded.
    if (!command.empty() && office_skill_of_command(command.front())) return {};
    return command;
  }
  if (tool_name == "file_convert") return string_members(argument_text, {"output", "input"});
  if (tool_name == "doc_read" || tool_name == "pdf_read" || tool_name == "write_file" || tool_name == "apply_edit") {
    return string_members(argument_text, {"path"});
  }
  return {};
}

std::optional<FoundFile> find_office_file(const RegularTaskState& state, std::string_view tool_name,
                                          std::string_view argument_text) {
  for (const std::string& value : searched_values(tool_name, argument_text)) {
    if (auto found = office_file_in_value(value)) return FoundFile{found->first, found->second, std::string(tool_name)};
  }
  for (const std::string& path : state.follow_ups.user_paths) {
    auto skill = office_skill_for_path(path);
    if (skill && !skill_list_contains(*skill, state.follow_ups.skills_in_use)) return FoundFile{*skill, path, "user_path"};
  }
  return std::nullopt;
}

bool skill_installed(const RegularTaskState& state, std::string_view skill) {
  if (!state.ports.installed_skill_ids) return false;
  const auto installed = state.ports.installed_skill_ids();
  return std::find(installed.begin(), installed.end(), skill) != installed.end();
}

}  // namespace skill_follow_ups_detail

std::string skill_reminder_note(std::string_view skill, std::string_view file, bool installed, std::string_view source) {
  const std::string seen = source == "user_path" ? fmt::format("用户消息或附件里有 `{}` 对应的文件（{}）", skill, file)
                                                 : fmt::format("本轮工具碰到了 `{}` 对应的文件（{}）", skill, file);
  const std::string next =
      installed ? fmt::format(R"(该技能已安装。若要创建或改写，请先 use_skill({{"name":"{}"}}) 再按其脚本操作，不要另写 python -c 或自写生成器。)",
                              skill)
                : fmt::format("本机目录没有该技能。若要创建或改写，请 discover_extensions，scope=zumira，query 用精确 id `{}`。"
                              "回执里有匹配再按权限安装并 use_skill；没有匹配就用现有工具继续。不要运行其它商店 CLI。",
                              skill);
  std::string_view last = "若文件已经按用户要求完成，直接交付即可。";
  if (source == "user_path" || source == "doc_read" || source == "pdf_read") {
    last = "若只是阅读或回答，继续即可。";
  } else if (source == "file_convert") {
    last = "若这次只是格式转换，沿用 file_convert 的结果即可。";
  }
  return fmt::format("[技能] {}，但本轮还没有加载该技能。{}{}搜索或安装不是完成。", seen, next, last);
}

void register_skill_use(RegularTaskState& state, std::string_view tool_name, std::string_view argument_text) {
  if (!state.ports.use_skill_at_path) return;
  std::vector<std::string> paths;
  if (auto output = call_output_path(tool_name, argument_text)) paths.push_back(std::move(*output));
  for (auto& value : skill_follow_ups_detail::string_members(argument_text, {"path", "file", "filePath"})) {
    paths.push_back(std::move(value));
  }
  for (const std::string& path : paths) {
    auto used = state.ports.use_skill_at_path(path);
    if (!used) continue;
    if (state.base_context.sandbox) agent_core::add_user_path_grant(state.base_context.sandbox->user_path_grants, used->directory);
    if (state.follow_ups.skill_notes_given.insert(used->id).second && !used->note.empty()) {
      state.system_notes.push_back(std::move(used->note));
    }
    return;
  }
}

void remind_unloaded_skill(RegularTaskState& state, std::string_view tool_name, std::string_view argument_text) {
  FollowUpFacts& facts = state.follow_ups;
  if (facts.skill_reminder_given) return;
  if (state.ports.office_skill_digest) {
    for (auto& skill : state.ports.office_skill_digest()) facts.skills_in_use.insert(std::move(skill));
  }
  auto found = skill_follow_ups_detail::find_office_file(state, tool_name, argument_text);
  if (!found || skill_list_contains(found->skill, facts.skills_in_use)) return;
  const bool installed = skill_follow_ups_detail::skill_installed(state, found->skill);
  state.system_notes.push_back(skill_reminder_note(found->skill, found->file, installed, found->source));
  facts.skill_reminder_given = true;
}

}  // namespace hadrel::app::agent_run
