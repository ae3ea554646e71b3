#include <hadrel_repos/preferences_document.hpp>

#include "document_json.hpp"

namespace hadrel::repos {
namespace preferences_document_detail {

using document_json::Field;
using document_json::field;
using document_json::Json;
using document_json::Read;
using types::DeviceKeyBinding;
using types::Preferences;
using types::Shortcuts;

const std::vector<Field<Shortcuts>>& shortcut_fields() {
  using document_json::read_string;
  using S = Shortcuts;
  static const std::vector<Field<S>> fields = {
      field("openSettings", &S::open_settings, read_string),
      field("toggleSidebar", &S::toggle_sidebar, read_string),
      field("toggleRightPanel", &S::toggle_right_panel, read_string),
      field("takeScreenshot", &S::take_screenshot, read_string),
      field("toggleScreenRecording", &S::toggle_screen_recording, read_string),
      field("quickSwitchTask", &S::quick_switch_task, read_string),
      field("createNewTask", &S::create_new_task, read_string),
      field("searchAllTasks", &S::search_all_tasks, read_string),
      field("searchInCurrentTask", &S::search_in_current_task, read_string),
      field("sendMessage", &S::send_message, read_string),
      field("insertNewline", &S::insert_newline, read_string),
      field("focusComposer", &S::focus_composer, read_string),
      field("toggleVoiceTyping", &S::toggle_voice_typing, read_string),
  };
  return fields;
}

Read<Shortcuts> read_shortcuts(const Json& value) {
  Shortcuts out;
  if (auto error = document_json::read_record<Shortcuts>(value, "struct Shortcuts", shortcut_fields(), out)) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

const std::vector<Field<DeviceKeyBinding>>& binding_fields() {
  static const std::vector<Field<DeviceKeyBinding>> fields = {
      field("action", &DeviceKeyBinding::action, document_json::read_string),
  };
  return fields;
}

Read<DeviceKeyBindings> read_bindings(const Json& value) {
  if (!value.is_object()) return std::unexpected(document_json::invalid_type(value, "a map"));
  DeviceKeyBindings out;
  for (const auto& [device, keys] : document_json::members(value)) {
    if (!keys.is_object()) return std::unexpected(document_json::invalid_type(keys, "a map"));
    std::map<std::string, DeviceKeyBinding> level;
    for (const auto& [key, binding_value] : document_json::members(keys)) {
      DeviceKeyBinding binding;
      if (auto error = document_json::read_record<DeviceKeyBinding>(binding_value, "struct DeviceKeyBinding",
                                                                     binding_fields(), binding)) {
        return std::unexpected(std::move(*error));
      }
      level.insert_or_assign(key, std::move(binding));
    }
    out.insert_or_assign(device, std::move(level));
  }
  return out;
}

const std::vector<Field<Preferences>>& preference_fields() {
  using document_json::read_bool;
  using document_json::read_string;
  using P = Preferences;
  static const std::vector<Field<P>> fields = {
      field("language", &P::language, read_string),
      field("theme", &P::theme, read_string),
      field("uiStyle", &P::ui_style, read_string),
      field("chatFontFamily", &P::chat_font_family, read_string),
      field("chatFontSize", &P::chat_font_size, read_string),
      field("panelPosition", &P::panel_position, read_string),
      field("previewMode", &P::preview_mode, read_string),
      field("panelInteraction", &P::panel_interaction, read_string),
      field("promptSuggestions", &P::prompt_suggestions, read_bool),
      field("expandToolCalls", &P::expand_tool_calls, read_bool),
      field("showIntermediateArtifacts", &P::show_intermediate_artifacts, read_bool),
      field("messageNodeRailEnabled", &P::message_node_rail_enabled, read_bool),
      field("meetingImportWiki", &P::meeting_import_wiki, read_bool),
      field("shortcuts", &P::shortcuts, read_shortcuts),
      field("deviceKeyBindings", &P::device_key_bindings, read_bindings),
  };
  return fields;
}

}  // namespace preferences_document_detail

std::expected<types::Preferences, std::string> preferences_from_value(const nlohmann::ordered_json& value,
                                                                      std::vector<std::string>* fell_back) {
  using namespace preferences_document_detail;
  Preferences out;
  document_json::RecordReadOptions options;
  options.fell_back = fell_back;
  if (auto error =
          document_json::read_record<Preferences>(value, "struct Preferences", preference_fields(), out, options)) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

std::expected<types::Preferences, std::string> deserialize_preferences(std::string_view text,
                                                                       std::vector<std::string>* fell_back) {
  auto parsed = document_json::parse_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return preferences_from_value(*parsed, fell_back);
}

std::expected<types::Shortcuts, std::string> deserialize_shortcuts_value(const nlohmann::ordered_json& value) {
  return preferences_document_detail::read_shortcuts(value);
}

std::expected<DeviceKeyBindings, std::string> deserialize_device_key_bindings_value(
    const nlohmann::ordered_json& value) {
  return preferences_document_detail::read_bindings(value);
}

void serialize_shortcuts(const types::Shortcuts& k, nlohmann::ordered_json& out) {
  using preferences_document_detail::Json;
  Json shortcuts = Json::object();
  shortcuts["openSettings"] = k.open_settings;
  shortcuts["toggleSidebar"] = k.toggle_sidebar;
  shortcuts["toggleRightPanel"] = k.toggle_right_panel;
  shortcuts["takeScreenshot"] = k.take_screenshot;
  shortcuts["toggleScreenRecording"] = k.toggle_screen_recording;
  shortcuts["quickSwitchTask"] = k.quick_switch_task;
  shortcuts["createNewTask"] = k.create_new_task;
  shortcuts["searchAllTasks"] = k.search_all_tasks;
  shortcuts["searchInCurrentTask"] = k.search_in_current_task;
  shortcuts["sendMessage"] = k.send_message;
  shortcuts["insertNewline"] = k.insert_newline;
  shortcuts["focusComposer"] = k.focus_composer;
  shortcuts["toggleVoiceTyping"] = k.toggle_voice_typing;
  out["shortcuts"] = std::move(shortcuts);
}

void serialize_device_key_bindings(const DeviceKeyBindings& device_key_bindings, nlohmann::ordered_json& out) {
  using preferences_document_detail::Json;
  Json bindings = Json::object();
  for (const auto& [device, keys] : device_key_bindings) {
    Json level = Json::object();
    for (const auto& [key, binding] : keys) level[key] = Json{{"action", binding.action}};
    bindings[device] = std::move(level);
  }
  out["deviceKeyBindings"] = std::move(bindings);
}

nlohmann::ordered_json serialize_preferences(const types::Preferences& p) {
  using preferences_document_detail::Json;
  Json out = Json::object();
  out["language"] = p.language;
  out["theme"] = p.theme;
  out["uiStyle"] = p.ui_style;
  out["chatFontFamily"] = p.chat_font_family;
  out["chatFontSize"] = p.chat_font_size;
  out["panelPosition"] = p.panel_position;
  out["previewMode"] = p.preview_mode;
  out["panelInteraction"] = p.panel_interaction;
  out["promptSuggestions"] = p.prompt_suggestions;
  out["expandToolCalls"] = p.expand_tool_calls;
  out["showIntermediateArtifacts"] = p.show_intermediate_artifacts;
  out["messageNodeRailEnabled"] = p.message_node_rail_enabled;
  out["meetingImportWiki"] = p.meeting_import_wiki;
  serialize_shortcuts(p.shortcuts, out);
  serialize_device_key_bindings(p.device_key_bindings, out);
  return out;
}

std::string preferences_to_text(const types::Preferences& preferences) {
  return document_json::dump_compact(serialize_preferences(preferences));
}

}  // namespace hadrel::repos
