// The `profile` and `workbench` settings documents: reading by the documents'
// rules, their JSON object forms and stored texts, and the normalisation of the
// work modes (one default, enabled). Pure functions; thread-safe.
#pragma once

#include <hadrel_types/settings_defaults.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::repos {

inline constexpr std::string_view kProfileKey = "profile";
inline constexpr std::string_view kWorkbenchKey = "workbench";

// With `fell_back`, a key whose value does not read keeps its default (for
// `modes`, the built-in modes) and is named there; a missing `modes` still
// fails the workbench.
std::expected<types::Profile, std::string> deserialize_profile(std::string_view text,
                                                               std::vector<std::string>* fell_back = nullptr);
std::expected<types::Profile, std::string> profile_from_value(const nlohmann::ordered_json& value,
                                                              std::vector<std::string>* fell_back = nullptr);
std::expected<types::Workbench, std::string> deserialize_workbench(std::string_view text,
                                                                   std::vector<std::string>* fell_back = nullptr);
std::expected<types::Workbench, std::string> workbench_from_value(const nlohmann::ordered_json& value,
                                                                  std::vector<std::string>* fell_back = nullptr);
std::expected<std::vector<types::WorkMode>, std::string> deserialize_work_modes_value(
    const nlohmann::ordered_json& value);
// The template list applies the defaults of absent optional keys; `id`,
// `title` and `prompt` are required, as are both keys of a command reference
// and all three keys of a work mode. The first failing element fails the list.
std::expected<std::vector<types::WorkflowTemplate>, std::string> deserialize_workflow_templates_value(
    const nlohmann::ordered_json& value);
std::expected<std::vector<types::WorkflowTemplateCommandRef>, std::string>
deserialize_workflow_template_command_refs_value(const nlohmann::ordered_json& value);

nlohmann::ordered_json serialize_profile(const types::Profile& profile);
std::string profile_to_text(const types::Profile& profile);
// Every key always written; lists in stored order.
nlohmann::ordered_json serialize_workbench(const types::Workbench& workbench);
std::string workbench_to_text(const types::Workbench& workbench);

// The first default mode stays default and is enabled, later ones lose the
// flag; without one, the first "general" mode (else the first mode) becomes
// the enabled default. Gives the default mode's id, "general" when there are no modes.
std::string normalize_work_modes(std::vector<types::WorkMode>& modes);

}  // namespace hadrel::repos
