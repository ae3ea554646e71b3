#include <hadrel_lib/agent/delivery/call_delivery_candidates.hpp>

#include <array>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include <hadrel_lib/agent/delivery/delivery_services.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_lib/agent/run/tool_output_finalisation.hpp>
#include <hadrel_tools_core/arg_checks/tool_paths.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_delivery {
namespace call_candidates_detail {

namespace fs = std::filesystem;

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kCreationScripts{{
    {"create_pptx.py", "pptx"},
    {"create_docx.py", "docx"},
    {"create_xlsx.py", "xlsx"},
}};

bool script_starts_after(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '/' || c == '\\' || c == '"' || c == '\'' || c == '=';
}
bool script_ends_before(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == ';' || c == '&' || c == '|' || c == ')';
}

std::optional<std::string> string_member(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  std::string value(util::trim_ascii(it->get_ref<const std::string&>()));
  if (value.empty()) return std::nullopt;
  return value;
}

// A document conversion's output: the given path, else "outputs/{stem}.{target}"; none for page images.
std::optional<std::string> conversion_output(const nlohmann::json& arguments) {
  auto target = string_member(arguments, "to");
  if (!target) return std::nullopt;
  std::string ext = util::ascii_lower(*target);
  ext.erase(0, ext.find_first_not_of('.'));
  if (ext.empty() || ext == "png" || ext == "jpg") return std::nullopt;
  if (auto output = string_member(arguments, "output")) return output;
  if (auto out_dir = string_member(arguments, "outDir")) return out_dir;
  auto input = string_member(arguments, "input");
  if (!input) return std::nullopt;
  const std::string stem = fs::path(*input).stem().string();
  if (stem.empty()) return std::nullopt;
  return "outputs/" + stem + "." + ext;
}

bool is_deliverable_write(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return false;
  const auto it = arguments.find("artifactPurpose");
  return it != arguments.end() && it->is_string() && it->get_ref<const std::string&>() == "deliverable";
}

}  // namespace call_candidates_detail

std::expected<WorkspacePath, std::string> workspace_delivery_path(const tools_core::ToolContext& context,
                                                                  std::string_view path) {
  namespace fs = std::filesystem;
  if (context.work_dir.empty()) return std::unexpected(std::string("no workspace"));
  auto allowed = tools_core::resolve_tool_path(context, path, tools_core::ToolPathMode::write);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  const fs::path root = fs::path(context.work_dir).lexically_normal();
  const fs::path target = fs::path(*allowed).lexically_normal();
  const fs::path relative = target.lexically_relative(root);
  if (relative.empty() || relative == "." || *relative.begin() == "..") {
    return std::unexpected("outside the workspace: " + target.string());
  }
  // No component below the root may be a link, not even a dangling one: it could lead the delivery out of the workspace.
  std::error_code ec;
  fs::path walked = fs::canonical(root, ec);
  if (ec) return std::unexpected("workspace unreadable: " + ec.message());
  for (const auto& part : relative) {
    walked /= part;
    const fs::file_status status = fs::symlink_status(walked, ec);
    if (ec || status.type() == fs::file_type::not_found) break;
    if (status.type() == fs::file_type::symlink) return std::unexpected("reached through a link: " + target.string());
  }
  return WorkspacePath{target.string(), relative};
}

std::optional<std::string> creation_script_kind_of(std::string_view command) {
  using namespace call_candidates_detail;
  std::optional<std::pair<std::size_t, std::string_view>> first;
  for (const auto& [script, kind] : kCreationScripts) {
    for (std::size_t at = command.find(script); at != std::string_view::npos; at = command.find(script, at + 1)) {
      const std::size_t end = at + script.size();
      const bool starts = at == 0 || script_starts_after(command[at - 1]);
      const bool ends = end == command.size() || script_ends_before(command[end]);
      if (!starts || !ends) continue;
      if (!first || at < first->first) first = std::pair{at, kind};
      break;
    }
  }
  if (!first) return std::nullopt;
  return std::string(first->second);
}

CallCandidates call_delivery_candidates(std::string_view tool_name, std::string_view argument_text,
                                        const nlohmann::json& arguments,
                                        const std::function<std::optional<std::string>(std::string_view)>& skill_kind) {
  using namespace call_candidates_detail;
  CallCandidates out;
  if (tool_name == "write_file") {
    auto path = agent_run::call_output_path(tool_name, argument_text);
    if (!path) return out;
    out.paths.push_back(std::move(*path));
    out.outputs_only = !is_deliverable_write(arguments);
  } else if (tool_name == "use_skill") {
    auto skill = agent_run::call_skill_name(argument_text);
    if (skill && skill_kind) {
      if (auto kind = skill_kind(*skill)) out.office_kinds.push_back(std::move(*kind));
    }
  } else if (tool_name == "file_convert") {
    if (auto output = conversion_output(arguments)) out.paths.push_back(std::move(*output));
  } else if (tool_name == "run_command") {
    if (auto command = string_member(arguments, "command")) {
      if (auto kind = creation_script_kind_of(*command)) out.office_kinds.push_back(std::move(*kind));
    }
  }
  return out;
}

void register_call_candidates(agent_run::RegularTaskState& state, std::string_view tool_name,
                              std::string_view argument_text, const nlohmann::json& arguments) {
  if (!state.delivery) return;
  RunDeliveryState& delivery = *state.delivery;
  const CallCandidates candidates =
      call_delivery_candidates(tool_name, argument_text, arguments, delivery.creation_script_kind);
  for (const auto& kind : candidates.office_kinds) delivery.office_kinds.add(kind);
  if (candidates.paths.empty()) return;
  const DeliveryRun run = delivery_run_of(state);
  for (const auto& path : candidates.paths) {
    auto inside = workspace_delivery_path(run.context, path);
    if (!inside) {
      util::logger("hadrel_lib::agent::run::tool_exec")->debug("跳过交付候选 {}：{}", path, inside.error());
      continue;
    }
    if (candidates.outputs_only && *inside->relative.begin() != "outputs") continue;
    delivery.candidate_paths.add(inside->absolute);
  }
}

}  // namespace hadrel::app::agent_delivery
