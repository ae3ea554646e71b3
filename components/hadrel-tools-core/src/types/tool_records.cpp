#include <hadrel_tools_core/types/tool_records.hpp>

namespace hadrel::tools_core {

ToolOutput tool_output_text(std::string text) {
  ToolOutput output;
  output.text = std::move(text);
  return output;
}

ToolOutput tool_output_error(std::string text) {
  ToolOutput output;
  output.text = std::move(text);
  output.is_error = true;
  output.error_class = ToolErrorClass::execution;
  return output;
}

ToolEffectProfile default_effect_profile(const ToolDefinition& definition) {
  ToolEffectProfile profile;
  profile.retry_class = definition.read_only ? RetryClass::safe : RetryClass::reconcile_then_retry;
  profile.effect_class = definition.read_only ? EffectClass::pure_read : EffectClass::unknown;
  return profile;
}

ToolPermissionProfile permission_profile_from_definition(const ToolDefinition& definition) {
  const bool r = definition.read_only;
  const bool d = definition.destructive;
  ToolPermissionProfile profile;
  profile.risk = d ? "high" : (r ? "read" : "write");
  profile.access = r ? "read" : "write";
  profile.description = definition.description;
  profile.edit_class = r ? "read" : (d ? "generic" : "edit");
  profile.tool_name = definition.name;
  profile.details = nlohmann::json::object();
  profile.read_only = r;
  profile.destructive = d;
  profile.idempotent = definition.idempotent;
  profile.on_user_behalf = false;
  profile.approval_rememberable = true;
  profile.approval_always_required = false;
  profile.read_effect = r;
  profile.level = r ? 0 : (d ? 2 : 1);
  return profile;
}

llm::LlmToolDef to_llm_tool_def(const ToolDefinition& definition) {
  llm::LlmToolDef def;
  def.name = definition.name;
  def.description = definition.description;
  def.parameters = definition.input_schema;
  return def;
}

std::string_view error_class_text(std::optional<ToolErrorClass> error_class) noexcept {
  if (!error_class) return "";
  switch (*error_class) {
    case ToolErrorClass::execution:
      return "execution";
    case ToolErrorClass::schema:
      return "schema";
    case ToolErrorClass::resource:
      return "resource";
    case ToolErrorClass::kernel_policy:
      return "kernel_policy";
  }
  return "";
}

}  // namespace hadrel::tools_core
