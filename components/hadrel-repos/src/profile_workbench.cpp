#include <hadrel_repos/profile_workbench.hpp>

#include <hadrel_repos/plan_spec_written_form.hpp>

#include "document_json.hpp"

namespace hadrel::repos {
namespace profile_workbench_detail {

using document_json::Field;
using document_json::field;
using document_json::Json;
using document_json::Read;
using types::Profile;
using types::WorkflowTemplate;
using types::WorkflowTemplateCommandRef;
using types::Workbench;
using types::WorkMode;

const std::vector<Field<Profile>>& profile_fields() {
  using document_json::read_string;
  static const std::vector<Field<Profile>> fields = {
      field("displayName", &Profile::display_name, read_string),
      field("email", &Profile::email, read_string),
      field("avatarColor", &Profile::avatar_color, read_string),
      field("avatarKind", &Profile::avatar_kind, read_string),
      field("avatarEmoji", &Profile::avatar_emoji, read_string),
  };
  return fields;
}

const std::vector<Field<WorkMode>>& mode_fields() {
  using document_json::read_bool;
  using document_json::read_string;
  static const std::vector<Field<WorkMode>> fields = {
      field("id", &WorkMode::id, read_string, true),
      field("enabled", &WorkMode::enabled, read_bool, true),
      field("isDefault", &WorkMode::is_default, read_bool, true),
  };
  return fields;
}

const std::vector<Field<WorkflowTemplateCommandRef>>& command_ref_fields() {
  using document_json::read_string;
  static const std::vector<Field<WorkflowTemplateCommandRef>> fields = {
      field("suiteId", &WorkflowTemplateCommandRef::suite_id, read_string, true),
      field("commandId", &WorkflowTemplateCommandRef::command_id, read_string, true),
  };
  return fields;
}

// A JSON array of records, each read with `fields`.
template <class R>
Read<std::vector<R>> read_record_list(const Json& value, std::string_view expected,
                                      const std::vector<Field<R>>& fields) {
  if (!value.is_array()) return std::unexpected(document_json::invalid_type(value, "a sequence"));
  std::vector<R> out;
  for (const Json& item : value) {
    R record;
    if (auto error = document_json::read_record<R>(item, expected, fields, record)) {
      return std::unexpected(std::move(*error));
    }
    out.push_back(std::move(record));
  }
  return out;
}

Read<std::vector<WorkMode>> read_modes(const Json& value) {
  return read_record_list<WorkMode>(value, "struct WorkMode", mode_fields());
}

Read<std::vector<WorkflowTemplateCommandRef>> read_command_refs(const Json& value) {
  return read_record_list<WorkflowTemplateCommandRef>(value, "struct WorkflowTemplateCommandRef",
                                                      command_ref_fields());
}

const std::vector<Field<WorkflowTemplate>>& template_fields() {
  using document_json::read_bool;
  using document_json::read_string;
  using document_json::read_string_list;
  using T = WorkflowTemplate;
  static const std::vector<Field<T>> fields = {
      field("id", &T::id, read_string, true),
      field("title", &T::title, read_string, true),
      field("description", &T::description, read_string),
      field("enabled", &T::enabled, read_bool),
      field("suiteCommandRefs", &T::suite_command_refs, read_command_refs),
      field("preferredSkills", &T::preferred_skills, read_string_list),
      field("preferredMcpServers", &T::preferred_mcp_servers, read_string_list),
      field("stageLabels", &T::stage_labels, read_string_list),
      field("prompt", &T::prompt, read_string, true),
      field("artifactKinds", &T::artifact_kinds, read_string_list),
  };
  return fields;
}

Read<std::vector<WorkflowTemplate>> read_templates(const Json& value) {
  return read_record_list<WorkflowTemplate>(value, "struct WorkflowTemplate", template_fields());
}

const std::vector<Field<Workbench>>& workbench_fields() {
  using document_json::read_string_list;
  static const std::vector<Field<Workbench>> fields = {
      field("modes", &Workbench::modes, read_modes, true),
      field("enabledSuiteIds", &Workbench::enabled_suite_ids, read_string_list),
      field("workflowTemplates", &Workbench::workflow_templates, read_templates),
      field("workflowLibraryPinnedKeys", &Workbench::workflow_library_pinned_keys, read_string_list),
  };
  return fields;
}

}  // namespace profile_workbench_detail

std::expected<types::Profile, std::string> profile_from_value(const nlohmann::ordered_json& value,
                                                              std::vector<std::string>* fell_back) {
  using namespace profile_workbench_detail;
  Profile out;
  document_json::RecordReadOptions options;
  options.fell_back = fell_back;
  if (auto error = document_json::read_record<Profile>(value, "struct Profile", profile_fields(), out, options)) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

std::expected<types::Profile, std::string> deserialize_profile(std::string_view text,
                                                               std::vector<std::string>* fell_back) {
  auto parsed = document_json::parse_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return profile_from_value(*parsed, fell_back);
}

std::expected<types::Workbench, std::string> workbench_from_value(const nlohmann::ordered_json& value,
                                                                  std::vector<std::string>* fell_back) {
  using namespace profile_workbench_detail;
  Workbench out;
  document_json::RecordReadOptions options;
  options.fell_back = fell_back;
  if (auto error =
          document_json::read_record<Workbench>(value, "struct Workbench", workbench_fields(), out, options)) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

std::expected<types::Workbench, std::string> deserialize_workbench(std::string_view text,
                                                                   std::vector<std::string>* fell_back) {
  auto parsed = document_json::parse_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return workbench_from_value(*parsed, fell_back);
}

std::expected<std::vector<types::WorkMode>, std::string> deserialize_work_modes_value(
    const nlohmann::ordered_json& value) {
  return profile_workbench_detail::read_modes(value);
}

std::expected<std::vector<types::WorkflowTemplate>, std::string> deserialize_workflow_templates_value(
    const nlohmann::ordered_json& value) {
  return profile_workbench_detail::read_templates(value);
}

std::expected<std::vector<types::WorkflowTemplateCommandRef>, std::string>
deserialize_workflow_template_command_refs_value(const nlohmann::ordered_json& value) {
  return profile_workbench_detail::read_command_refs(value);
}

nlohmann::ordered_json serialize_profile(const types::Profile& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["displayName"] = p.display_name;
  out["email"] = p.email;
  out["avatarColor"] = p.avatar_color;
  out["avatarKind"] = p.avatar_kind;
  out["avatarEmoji"] = p.avatar_emoji;
  return out;
}

std::string profile_to_text(const types::Profile& profile) {
  return document_json::dump_compact(serialize_profile(profile));
}

nlohmann::ordered_json serialize_workbench(const types::Workbench& w) {
  using profile_workbench_detail::Json;
  Json modes = Json::array();
  for (const auto& mode : w.modes) {
    Json entry = Json::object();
    entry["id"] = mode.id;
    entry["enabled"] = mode.enabled;
    entry["isDefault"] = mode.is_default;
    modes.push_back(std::move(entry));
  }
  Json templates = Json::array();
  for (const auto& t : w.workflow_templates) {
    Json refs = Json::array();
    for (const auto& ref : t.suite_command_refs) {
      Json entry = Json::object();
      entry["suiteId"] = ref.suite_id;
      entry["commandId"] = ref.command_id;
      refs.push_back(std::move(entry));
    }
    Json entry = Json::object();
    entry["id"] = t.id;
    entry["title"] = t.title;
    entry["description"] = t.description;
    entry["enabled"] = t.enabled;
    entry["suiteCommandRefs"] = std::move(refs);
    entry["preferredSkills"] = serialize_string_list(t.preferred_skills);
    entry["preferredMcpServers"] = serialize_string_list(t.preferred_mcp_servers);
    entry["stageLabels"] = serialize_string_list(t.stage_labels);
    entry["prompt"] = t.prompt;
    entry["artifactKinds"] = serialize_string_list(t.artifact_kinds);
    templates.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["modes"] = std::move(modes);
  out["enabledSuiteIds"] = serialize_string_list(w.enabled_suite_ids);
  out["workflowTemplates"] = std::move(templates);
  out["workflowLibraryPinnedKeys"] = serialize_string_list(w.workflow_library_pinned_keys);
  return out;
}

std::string workbench_to_text(const types::Workbench& workbench) {
  return document_json::dump_compact(serialize_workbench(workbench));
}

std::string normalize_work_modes(std::vector<types::WorkMode>& modes) {
  bool have_default = false;
  for (auto& mode : modes) {
    if (!mode.is_default) continue;
    if (have_default) {
      mode.is_default = false;
    } else {
      have_default = true;
      mode.enabled = true;
    }
  }
  if (!have_default && !modes.empty()) {
    auto chosen = modes.begin();
    for (auto it = modes.begin(); it != modes.end(); ++it) {
      if (it->id == "general") {
        chosen = it;
        break;
      }
    }
    chosen->enabled = true;
    chosen->is_default = true;
  }
  for (const auto& mode : modes) {
    if (mode.is_default) return mode.id;
  }
  return "general";
}

}  // namespace hadrel::repos
