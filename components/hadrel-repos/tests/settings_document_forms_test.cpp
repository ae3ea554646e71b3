// The JSON forms of the settings documents as generic values: system settings,
// preferences and profile, computer use, workbench, the run hint parts and
// the schedule config.
#include <hadrel_repos/computer_use_settings.hpp>
#include <hadrel_repos/preferences_document.hpp>
#include <hadrel_repos/profile_workbench.hpp>
#include <hadrel_repos/schedule_config.hpp>
#include <hadrel_repos/settings_updates.hpp>
#include <hadrel_repos/system_settings_document.hpp>
#include <hadrel_repos/system_settings_json.hpp>
#include <hadrel_repos/workflow_refs.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace hadrel::repos {
namespace settings_document_forms_test {

using Json = nlohmann::ordered_json;
using Plain = nlohmann::json;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// ---- system settings ------------------------------------------------------

TEST(SystemSettingsForm, EmptyObjectReadsEveryDefault) {
  auto read = deserialize_system_settings_value(Json::object());
  ASSERT_TRUE(read) << read.error();
  const types::SystemSettings& s = *read;
  EXPECT_FALSE(s.auto_start);
  EXPECT_EQ(s.keep_awake_mode, "");
  EXPECT_TRUE(s.desktop_notifications);
  EXPECT_EQ(s.close_window_behavior, "ask");
  EXPECT_EQ(s.proxy_mode, "system");
  EXPECT_EQ(s.sandbox_backend, "auto");
  EXPECT_EQ(s.steering_drain_mode, "oneAtATime");
  EXPECT_EQ(s.follow_up_drain_mode, "oneAtATime");
  EXPECT_EQ(s.subagent_max_parallel, 4U);
  EXPECT_EQ(s.subagent_max_depth, 1U);
  EXPECT_EQ(s.max_mode_candidates, 2U);
  EXPECT_EQ(s.zumira_request_timeout_ms, 25000U);
  EXPECT_EQ(s.langfuse_sample_rate, 1.0);
  EXPECT_EQ(s.langfuse_max_field_chars, 48000U);
  EXPECT_EQ(s.brantle_aigc, types::MediaGenerationSettings{});
  EXPECT_EQ(s.korrin, types::default_korrin_settings());
  EXPECT_EQ(s, types::SystemSettings{});
}

TEST(SystemSettingsForm, WriterEmitsEveryMemberInOrder) {
  const Json out = serialize_system_settings(types::SystemSettings{});
  const std::vector<std::string> keys = keys_of(out);
  ASSERT_EQ(keys.size(), 83U);
  EXPECT_EQ(keys.front(), "autoStart");
  EXPECT_EQ(keys[24], "contextBudgetTokens");
  EXPECT_EQ(keys[49], "followUpDrainMode");
  EXPECT_EQ(keys[79], "langfuseSampleRate");
  EXPECT_EQ(keys[81], "brantleAigc");
  EXPECT_EQ(keys.back(), "korrin");
  EXPECT_TRUE(out["contextBudgetByModel"].is_object());
  EXPECT_TRUE(out["trustedWorkDirs"].is_array());
  EXPECT_EQ(keys_of(out["brantleAigc"]), (std::vector<std::string>{"imageGenerate", "imageEdit", "videoGenerate"}));
  EXPECT_EQ(keys_of(out["korrin"]).size(), 12U);
}

TEST(SystemSettingsForm, WrittenRecordReadsBackEqual) {
  types::SystemSettings s;
  s.keep_awake_mode = "display-on";
  s.context_budget_percent = 255;
  s.context_budget_by_model = {{"m2", "20000"}, {"m1", "10%"}};
  s.trusted_work_dirs = {"/b", "/a"};
  s.langfuse_sample_rate = 0.25;
  s.brantle_aigc.image_generate = "img";
  s.brantle_aigc.tts = "voice";
  s.brantle_aigc.extra["later"] = Json{{"z", 1}, {"a", 2}};
  s.korrin.extra["custom"] = Json::array({1, "x"});
  s.korrin.api_key = "__KEYRING__";
  s.korrin.max_inner_steps = 4294967295U;
  s.korrin.min_target_confidence = 0.75;
  const Json written = serialize_system_settings(s);
  auto read = deserialize_system_settings_value(written);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, s);
  EXPECT_EQ(serialize_system_settings(*read), written);
  EXPECT_EQ(keys_of(written["contextBudgetByModel"]), (std::vector<std::string>{"m1", "m2"}));
}

TEST(SystemSettingsForm, EmptyMediaTextsAreLeftOutAndReadBackEmpty) {
  types::MediaGenerationSettings media;
  media.tts_voice = "v";
  const Json out = serialize_media_generation_settings(media);
  EXPECT_EQ(out.dump(), R"({"imageGenerate":"","imageEdit":"","videoGenerate":"","ttsVoice":"v"})");
  auto read = deserialize_media_generation_settings_value(out);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, media);
  EXPECT_EQ(read->tts, "");
  EXPECT_EQ(read->ocr, "");
  // Given empty, a text stays empty and is still left out when written.
  auto given_empty = deserialize_media_generation_settings_value(Json{{"tts", ""}});
  ASSERT_TRUE(given_empty);
  EXPECT_EQ(*given_empty, types::MediaGenerationSettings{});
}

TEST(SystemSettingsForm, ReadingRules) {
  struct Case {
    Json document;
    bool reads;
  };
  const std::vector<Case> cases = {
      {Json{{"contextBudgetPercent", 255}}, true},
      {Json{{"contextBudgetPercent", 256}}, false},
      {Json{{"subagentMaxParallel", "4"}}, false},
      {Json{{"subagentMaxParallel", 4294967295U}}, true},
      {Json{{"subagentMaxParallel", 4294967296U}}, false},
      {Json{{"contextBudgetTokens", -1}}, false},
      {Json{{"maxModeCandidates", 2.5}}, false},
      {Json{{"trustedWorkDirs", Json::array({"/a", 1})}}, false},
      {Json{{"contextBudgetByModel", Json{{"m", true}}}}, false},
      {Json{{"korrin", Json{{"maxInnerSteps", -1}}}}, false},
      {Json{{"korrin", "x"}}, false},
      {Json{{"brantleAigc", Json{{"ocr", 3}}}}, false},
      {Json{{"unknownTop", Json::array()}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(deserialize_system_settings_value(c.document)), c.reads) << c.document.dump();
  }
  auto rate = deserialize_system_settings_value(Json{{"langfuseSampleRate", 1}});
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->langfuse_sample_rate, 1.0);
  auto wrong = deserialize_system_settings_value(Json{{"subagentMaxParallel", "4"}});
  EXPECT_EQ(wrong.error(), "invalid type: string \"4\", expected u32");
}

TEST(SystemSettingsForm, UnlistedMembersDropAtTopLevelAndSurviveInSections) {
  const Json document = {{"AutoStart", true},
                         {"somethingElse", 1},
                         {"korrin", {{"enabled", true}, {"tier", "gold"}}},
                         {"brantleAigc", {{"music", {{"model", "m"}}}}}};
  auto read = deserialize_system_settings_value(document);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->auto_start);  // a name differing in letter case is not the member
  const Json again = serialize_system_settings(*read);
  EXPECT_FALSE(again.contains("AutoStart"));
  EXPECT_FALSE(again.contains("somethingElse"));
  EXPECT_EQ(again["korrin"]["tier"], "gold");
  EXPECT_EQ(keys_of(again["korrin"]).front(), "tier");
  EXPECT_EQ(again["brantleAigc"]["music"], (Json{{"model", "m"}}));
}

TEST(SystemSettingsForm, EmptyKorrinObjectReadsTheKorrinDefault) {
  auto read = deserialize_system_settings_value(Json{{"korrin", Json::object()}});
  ASSERT_TRUE(read) << read.error();
  const types::KorrinSettings& k = read->korrin;
  EXPECT_FALSE(k.enabled);
  EXPECT_EQ(k.max_inner_steps, 8U);
  EXPECT_EQ(k.min_operation_confidence, 0.55);
  EXPECT_EQ(k.min_target_confidence, 0.5);
  EXPECT_EQ(k.api_key, "");
  EXPECT_EQ(k.base_url, "");
  EXPECT_EQ(k.model, types::kDefaultKorrinModel);
  EXPECT_EQ(k.text_completion, "off");
  EXPECT_EQ(k, types::default_korrin_settings());
  EXPECT_FALSE(deserialize_korrin_settings_value(Json::array()));
}

TEST(SystemSettingsForm, NamedMemberReplacesARetainedOneOfTheSameName) {
  types::KorrinSettings korrin;
  korrin.extra["enabled"] = "stale";
  korrin.enabled = true;
  const Json out = serialize_korrin_settings(korrin);
  EXPECT_EQ(out["enabled"], true);
  EXPECT_EQ(keys_of(out).size(), 12U);
}

// ---- preferences and profile ---------------------------------------------

TEST(PreferencesForm, ShortcutsReadEachMissingMemberAtItsDefault) {
  EXPECT_EQ(*deserialize_shortcuts_value(Json::object()), types::Shortcuts{});
  auto only_send = deserialize_shortcuts_value(Json{{"sendMessage", ""}, {"unknownCommand", "Ctrl+Q"}});
  ASSERT_TRUE(only_send) << only_send.error();
  types::Shortcuts expected;
  expected.send_message = "";
  EXPECT_EQ(*only_send, expected);
  Json out = Json::object();
  serialize_shortcuts(*only_send, out);
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"shortcuts"}));
  EXPECT_EQ(out["shortcuts"].size(), 13U);
  EXPECT_FALSE(out["shortcuts"].contains("unknownCommand"));
  EXPECT_EQ(out["shortcuts"]["sendMessage"], "");
  EXPECT_EQ(keys_of(out["shortcuts"]).front(), "openSettings");
  EXPECT_EQ(keys_of(out["shortcuts"]).back(), "toggleVoiceTyping");

  EXPECT_FALSE(deserialize_shortcuts_value(Json("Ctrl+K")));
  EXPECT_FALSE(deserialize_shortcuts_value(Json(nullptr)));
  EXPECT_FALSE(deserialize_shortcuts_value(Json{{"sendMessage", 1}}));
}

TEST(PreferencesForm, DeviceKeyBindings) {
  EXPECT_TRUE(deserialize_device_key_bindings_value(Json::object())->empty());
  auto empty_binding = deserialize_device_key_bindings_value(Json{{"pedal", {{"left", Json::object()}}}});
  ASSERT_TRUE(empty_binding) << empty_binding.error();
  EXPECT_EQ(empty_binding->at("pedal").at("left").action, "none");
  Json out = Json::object();
  serialize_device_key_bindings(*empty_binding, out);
  EXPECT_EQ(out.dump(), R"({"deviceKeyBindings":{"pedal":{"left":{"action":"none"}}}})");

  for (const Json& bad : {Json{{"pedal", {{"left", {{"action", 5}}}}}}, Json{{"pedal", "x"}},
                          Json{{"pedal", {{"left", "toggle"}}}}, Json{{"pedal", {{"left", nullptr}}}}, Json(3)}) {
    EXPECT_FALSE(deserialize_device_key_bindings_value(bad)) << bad.dump();
  }
  auto extra = deserialize_device_key_bindings_value(Json{{"pad", {{"a", {{"action", "send"}, {"color", "red"}}}}}});
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->at("pad").at("a").action, "send");
}

TEST(PreferencesForm, WrittenPreferencesReadBackEqual) {
  types::Preferences p;
  p.language = "zh";
  p.chat_font_size = "large";
  p.expand_tool_calls = true;
  p.shortcuts.focus_composer = "Alt+K";
  p.device_key_bindings["pedal"]["right"].action = "send";
  p.device_key_bindings["pedal"]["left"].action = "stop";
  p.device_key_bindings["knob"]["press"].action = "none";
  const Json out = serialize_preferences(p);
  EXPECT_EQ(keys_of(out).size(), 15U);
  EXPECT_EQ(keys_of(out)[13], "shortcuts");
  EXPECT_EQ(keys_of(out)[14], "deviceKeyBindings");
  EXPECT_TRUE(out["chatFontSize"].is_string());
  EXPECT_EQ(keys_of(out["deviceKeyBindings"]), (std::vector<std::string>{"knob", "pedal"}));
  EXPECT_EQ(keys_of(out["deviceKeyBindings"]["pedal"]), (std::vector<std::string>{"left", "right"}));
  auto read = preferences_from_value(out);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, p);
}

TEST(PreferencesForm, PatchedShortcutsReplaceTheStoredObject) {
  types::Preferences stored;
  stored.shortcuts.open_settings = "Ctrl+P";
  stored.shortcuts.send_message = "Ctrl+Enter";
  Json merged = serialize_preferences(stored);
  merge_shallow(merged, Json{{"shortcuts", {{"sendMessage", "Alt+Enter"}}}});
  auto read = preferences_from_value(merged);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->shortcuts.send_message, "Alt+Enter");
  EXPECT_EQ(read->shortcuts.open_settings, "Ctrl+,");  // the default, not the stored value
}

TEST(PreferencesForm, MissingPreferencesTakeTheirDefaults) {
  auto read = preferences_from_value(Json{{"unknown", 1}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, types::Preferences{});
  EXPECT_EQ(read->language, "en");
  EXPECT_TRUE(read->prompt_suggestions);
  EXPECT_TRUE(read->message_node_rail_enabled);
}

TEST(ProfileForm, WritesAllFiveMembersEvenWhenEmpty) {
  types::Profile empty;
  empty.display_name.clear();
  empty.avatar_color.clear();
  empty.avatar_kind.clear();
  empty.avatar_emoji.clear();
  EXPECT_EQ(serialize_profile(empty).dump(),
            R"({"displayName":"","email":"","avatarColor":"","avatarKind":"","avatarEmoji":""})");
}

// ---- computer use ----------------------------------------------------------

TEST(ComputerUseForm, AppWithOnlyIdAndName) {
  auto apps = deserialize_allowed_apps_value(Json::array({Json{{"id", "com.app"}, {"name", "App"}, {"x", 1}}}));
  ASSERT_TRUE(apps) << apps.error();
  ASSERT_EQ(apps->size(), 1U);
  const types::ComputerUseAllowedApp& app = apps->front();
  EXPECT_FALSE(app.enabled);
  EXPECT_EQ(app.kind, "application");
  EXPECT_FALSE(app.status);
  EXPECT_FALSE(app.detail);
  EXPECT_EQ(serialize_allowed_apps(*apps).dump(),
            R"([{"id":"com.app","name":"App","enabled":false,"kind":"application"}])");
}

TEST(ComputerUseForm, AppReadingRules) {
  const Json good = {{"id", "a"}, {"name", "A"}};
  EXPECT_EQ(deserialize_allowed_apps_value(Json::array({good, Json{{"id", "b"}}})).error(), "missing field `name`");
  EXPECT_EQ(deserialize_allowed_apps_value(Json::array({Json{{"name", "B"}}})).error(), "missing field `id`");
  EXPECT_FALSE(deserialize_allowed_apps_value(Json::object()));
  EXPECT_FALSE(deserialize_allowed_apps_value(Json::array({Json{{"id", "a"}, {"name", "A"}, {"enabled", "yes"}}})));
  auto null_status =
      deserialize_allowed_apps_value(Json::array({Json{{"id", "a"}, {"name", "A"}, {"status", nullptr}}}));
  ASSERT_TRUE(null_status);
  EXPECT_FALSE(null_status->front().status);
  EXPECT_TRUE(deserialize_allowed_apps_value(Json::array())->empty());

  types::ComputerUseAllowedApp with_status{"a", "A", "window", true, "running", std::nullopt};
  EXPECT_EQ(serialize_allowed_apps({with_status}).dump(),
            R"([{"id":"a","name":"A","enabled":true,"kind":"window","status":"running"}])");
}

TEST(ComputerUseForm, PolicyAndDocumentDefaults) {
  auto policy = deserialize_synthetic_input_policy_value(Json::object());
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->mode, "deny");
  EXPECT_TRUE(policy->use_default_list);
  EXPECT_TRUE(policy->extra_apps.empty());
  EXPECT_TRUE(policy->exempt_apps.empty());
  EXPECT_FALSE(deserialize_synthetic_input_policy_value(Json("deny")));
  EXPECT_FALSE(deserialize_synthetic_input_policy_value(Json{{"extraApps", "a"}}));

  auto settings = read_computer_use_settings_value(Json{{"unknown", true}});
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_TRUE(settings->enabled);
  EXPECT_FALSE(settings->visual_evidence_enabled);  // the international edition
  EXPECT_FALSE(settings->foreground_input_enabled);
  EXPECT_FALSE(settings->unattended_read_enabled);
  EXPECT_TRUE(settings->pause_on_user_input);
  ASSERT_EQ(settings->allowed_apps.size(), 1U);
  EXPECT_EQ(settings->allowed_apps[0].id, "*");
  EXPECT_EQ(settings->allowed_apps[0].kind, "scope");
}

TEST(ComputerUseForm, WrittenSettingsReadBackEqual) {
  types::ComputerUseSettings s;
  s.show_control_halo = false;
  s.allowed_apps = {{"a", "A", "application", true, "ok", "fine"}, {"b", "B", "window", false, {}, {}}};
  s.synthetic_input_policy = {"allow", false, {"x", "y"}, {"z"}};
  const Json out = serialize_computer_use_settings(s);
  EXPECT_EQ(keys_of(out),
            (std::vector<std::string>{"enabled", "visualEvidenceEnabled", "foregroundInputEnabled",
                                      "unattendedReadEnabled", "showActivityIndicator", "showControlHalo",
                                      "showVirtualCursor", "showPictureInPicture", "pauseOnUserInput", "allowedApps",
                                      "syntheticInputPolicy"}));
  EXPECT_EQ(out["syntheticInputPolicy"].dump(),
            R"({"mode":"allow","useDefaultList":false,"extraApps":["x","y"],"exemptApps":["z"]})");
  auto read = read_computer_use_settings_value(out);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, s);
}

// ---- workbench -------------------------------------------------------------

TEST(WorkbenchForm, TemplateDefaultsAndWrittenKeys) {
  auto templates = deserialize_workflow_templates_value(Json::array({Json{{"id", "t"}, {"title", "T"}, {"prompt", "p"}}}));
  ASSERT_TRUE(templates) << templates.error();
  const types::WorkflowTemplate& t = templates->front();
  EXPECT_EQ(t.description, "");
  EXPECT_TRUE(t.enabled);
  EXPECT_TRUE(t.suite_command_refs.empty());
  EXPECT_TRUE(t.preferred_skills.empty());
  EXPECT_TRUE(t.artifact_kinds.empty());
  types::Workbench workbench;
  workbench.modes.clear();
  workbench.workflow_templates = *templates;
  const Json out = serialize_workbench(workbench);
  EXPECT_EQ(keys_of(out["workflowTemplates"][0]).size(), 10U);
  EXPECT_EQ(out["modes"].dump(), "[]");

  auto disabled = deserialize_workflow_templates_value(
      Json::array({Json{{"id", "t"}, {"title", "T"}, {"prompt", "p"}, {"enabled", false}}}));
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->front().enabled);
}

TEST(WorkbenchForm, ReadingRules) {
  const Json tmpl = {{"id", "t"}, {"title", "T"}, {"prompt", "p"}};
  Json null_description = tmpl;
  null_description["description"] = nullptr;
  EXPECT_FALSE(deserialize_workflow_templates_value(Json::array({null_description})));
  EXPECT_FALSE(deserialize_workflow_templates_value(tmpl));  // not an array
  EXPECT_FALSE(deserialize_workflow_templates_value(Json::array({tmpl, Json("t")})));
  EXPECT_EQ(deserialize_workflow_templates_value(Json::array({Json{{"id", "t"}, {"prompt", "p"}}})).error(),
            "missing field `title`");

  EXPECT_EQ(deserialize_work_modes_value(Json::array({Json{{"id", "g"}, {"enabled", true}}})).error(),
            "missing field `isDefault`");
  auto extra = deserialize_work_modes_value(
      Json::array({Json{{"id", "g"}, {"enabled", true}, {"isDefault", false}, {"icon", "x"}}}));
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->front(), (types::WorkMode{"g", false, true}));
  EXPECT_TRUE(deserialize_work_modes_value(Json::array())->empty());
  EXPECT_FALSE(deserialize_work_modes_value(Json(nullptr)));

  auto refs = deserialize_workflow_template_command_refs_value(
      Json::array({Json{{"suiteId", "s"}, {"commandId", "c"}}}));
  ASSERT_TRUE(refs) << refs.error();
  EXPECT_EQ(refs->front(), (types::WorkflowTemplateCommandRef{"s", "c"}));
  EXPECT_EQ(deserialize_workflow_template_command_refs_value(Json::array({Json{{"suiteId", "s"}}})).error(),
            "missing field `commandId`");
}

// ---- run hint parts and schedules ------------------------------------------

TEST(RunHintPartsForm, WorkflowTemplate) {
  auto none = deserialize_run_workflow_template_value(Plain(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto no_kind = deserialize_run_workflow_template_value(Plain{{"id", "w"}, {"title", "T"}, {"other", 1}});
  ASSERT_TRUE(no_kind && *no_kind);
  EXPECT_FALSE((*no_kind)->kind);
  auto null_kind = deserialize_run_workflow_template_value(Plain{{"id", "w"}, {"title", "T"}, {"kind", nullptr}});
  ASSERT_TRUE(null_kind && *null_kind);
  EXPECT_FALSE((*null_kind)->kind);
  EXPECT_EQ(deserialize_run_workflow_template_value(Plain{{"id", "w"}}).error().message, "missing field `title`");
  EXPECT_FALSE(deserialize_run_workflow_template_value(Plain("w")));
}

TEST(RunHintPartsForm, SuiteCommands) {
  const Plain command = {{"suiteId", "s"},     {"commandId", "c"}, {"suiteName", "S"},
                         {"commandTitle", "C"}, {"slash", "/c"},    {"prompt", "p"}};
  auto read = deserialize_run_suite_commands_value(Plain::array({command}));
  ASSERT_TRUE(read) << read.error().message;
  const RunSuiteCommand& c = read->front();
  EXPECT_FALSE(c.requires_plan);
  EXPECT_TRUE(c.preferred_artifacts.empty());
  EXPECT_TRUE(c.required_mcp_capabilities.empty());
  EXPECT_FALSE(c.output_guide || c.artifact_hint || c.recommended_mode || c.citation_policy || c.disclaimer_policy);

  Plain free_text = command;
  free_text["recommendedMode"] = "anything at all";
  EXPECT_EQ(deserialize_run_suite_commands_value(Plain::array({free_text}))->front().recommended_mode,
            "anything at all");
  Plain missing = command;
  missing.erase("slash");
  EXPECT_EQ(deserialize_run_suite_commands_value(Plain::array({command, missing})).error().message,
            "missing field `slash`");
  EXPECT_FALSE(deserialize_run_suite_commands_value(command));
  EXPECT_FALSE(deserialize_run_suite_commands_value(Plain(nullptr)));
}

TEST(RunHintPartsForm, ShowcaseRequestAndReference) {
  const Plain ref = {{"showcaseId", "s"}, {"versionId", "v"}, {"manifestSha256", "m"}, {"snapshotSha256", "n"}};
  auto none = deserialize_showcase_run_request_value(Plain(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto no_inputs = deserialize_showcase_run_request_value(Plain{{"reference", ref}});
  ASSERT_TRUE(no_inputs && *no_inputs) << no_inputs.error().message;
  EXPECT_TRUE((*no_inputs)->inputs.empty());
  auto extra_key = deserialize_showcase_run_request_value(Plain{{"reference", ref}, {"note", 1}});
  ASSERT_FALSE(extra_key);
  EXPECT_NE(extra_key.error().message.find("note"), std::string::npos);
  EXPECT_FALSE(deserialize_showcase_run_request_value(Plain{{"reference", ref}, {"inputs", Plain::array()}}));

  Plain missing = ref;
  missing.erase("snapshotSha256");
  EXPECT_EQ(deserialize_showcase_ref_value(missing).error().message, "missing field `snapshotSha256`");
  Plain null_example = ref;
  null_example["exampleId"] = nullptr;
  auto read_ref = deserialize_showcase_ref_value(null_example);
  ASSERT_TRUE(read_ref);
  EXPECT_FALSE(read_ref->example_id);
  Plain unknown = ref;
  unknown["branch"] = "x";
  EXPECT_FALSE(deserialize_showcase_ref_value(unknown));

  auto inputs = deserialize_showcase_inputs_value(Plain{{"b", {1, 2}}, {"a", nullptr}});
  ASSERT_TRUE(inputs);
  EXPECT_EQ(inputs->at("b"), (Plain{1, 2}));
  EXPECT_TRUE(inputs->at("a").is_null());
  EXPECT_FALSE(deserialize_showcase_inputs_value(Plain::array()));
}

TEST(ScheduleConfigForm, ValueReading) {
  EXPECT_EQ(*deserialize_schedule_config_value(Plain::object()), ScheduleConfig{});
  auto interval = deserialize_schedule_config_value(Plain{{"intervalMs", 60000}, {"unknown", "x"}});
  ASSERT_TRUE(interval);
  EXPECT_EQ(interval->interval_ms, 60000);
  auto negative = deserialize_schedule_config_value(Plain{{"minute", -5}, {"time", nullptr}});
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->minute, -5);
  EXPECT_FALSE(negative->time);
  for (const Plain& bad : {Plain{{"intervalMs", 60000.0}}, Plain{{"intervalMs", "60000"}}, Plain{{"weekday", 5.0}},
                           Plain{{"fireAt", 9223372036854775808ULL}}, Plain{{"time", 9}}, Plain("daily")}) {
    EXPECT_FALSE(deserialize_schedule_config_value(bad)) << bad.dump();
  }
  EXPECT_TRUE(deserialize_schedule_config_value(Plain{{"fireAt", 9223372036854775807LL}}));
}

}  // namespace settings_document_forms_test
}  // namespace hadrel::repos
