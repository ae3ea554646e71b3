#include <hadrel_repos/computer_use_settings.hpp>
#include <hadrel_repos/model_assignments.hpp>
#include <hadrel_repos/preferences_document.hpp>
#include <hadrel_repos/profile_workbench.hpp>
#include <hadrel_repos/run_hooks_settings.hpp>
#include <hadrel_repos/settings_values.hpp>

#include <gtest/gtest.h>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace settings_document_readers_test {

using Json = nlohmann::ordered_json;
using types::ComputerUseAllowedApp;

// Reads `text` and gives the reader's error, or "" when it reads.
template <class Read>
std::string error_of(Read read) {
  return read ? std::string() : read.error();
}

TEST(ComputerUseReader, RulesAndDefaults) {
  EXPECT_EQ(*deserialize_computer_use_settings("{}"), types::default_computer_use_settings());
  auto policy = deserialize_computer_use_settings(R"({"syntheticInputPolicy":{},"allowedApps":[]})");
  EXPECT_EQ(policy->synthetic_input_policy, types::ComputerUseSyntheticInputPolicy{});
  EXPECT_TRUE(policy->allowed_apps.empty());
  auto entry = deserialize_computer_use_settings(R"({"allowedApps":[["id","Name"]]})");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_FALSE(entry->allowed_apps[0].enabled);
  EXPECT_EQ(entry->allowed_apps[0].kind, "application");

  EXPECT_EQ(error_of(deserialize_computer_use_settings(R"({"allowedApps":[{"name":"x"}]})")), "missing field `id`");
  EXPECT_EQ(error_of(deserialize_computer_use_settings(R"({"allowedApps":[{}]})")), "missing field `id`");
  EXPECT_EQ(error_of(deserialize_computer_use_settings(R"({"allowedApps":[["only"]]})")),
            "invalid length 1, expected struct ComputerUseAllowedApp with 6 elements");
  EXPECT_EQ(error_of(deserialize_computer_use_settings(R"({"enabled":true,"enabled":false})")),
            "duplicate field `enabled`");
  EXPECT_EQ(error_of(deserialize_computer_use_settings(R"({"allowedApps":{}})")),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(error_of(deserialize_computer_use_settings("1")),
            "invalid type: integer `1`, expected struct ComputerUseSettings");

  const Json json = serialize_computer_use_settings(types::default_computer_use_settings());
  EXPECT_EQ(json["allowedApps"][0].dump(),
            R"({"id":"*","name":"All applications","enabled":true,"kind":"scope"})");
  EXPECT_EQ(json.size(), 11U);
}

TEST(ComputerUseReader, NormaliseAllowedApps) {
  auto app = [](const char* id, const char* name, bool enabled, const char* kind = "application") {
    return ComputerUseAllowedApp{.id = id, .name = name, .kind = kind, .enabled = enabled, .status = "s", .detail = "d"};
  };
  struct Case {
    std::vector<ComputerUseAllowedApp> in;
    std::vector<ComputerUseAllowedApp> out;
  };
  const std::vector<Case> cases = {
      {{app("a", "A", true), app("*", "other", true, "k"), app("b", "B", true)},
       types::default_computer_use_allowed_apps()},
      {{app("*", "all", false), app("a", "A", true)}, {ComputerUseAllowedApp{.id = "a", .name = "A", .enabled = true}}},
      {{app(" a ", " ", true, "  "), app("a", "dup", true), app("", "blank", true), app("c", "C", false)},
       {ComputerUseAllowedApp{.id = "a", .name = "a", .kind = "application", .enabled = true}}},
      {{}, {}},
  };
  for (auto c : cases) {
    normalize_allowed_apps(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

TEST(PreferencesReader, RulesAndWrittenForm) {
  EXPECT_EQ(*deserialize_preferences("{}"), types::default_preferences());
  auto array_form = deserialize_preferences(R"(["fr"])");
  EXPECT_EQ(array_form->language, "fr");
  EXPECT_EQ(array_form->theme, "light");
  auto bindings = deserialize_preferences(
      R"({"deviceKeyBindings":{"d":{"k":{},"j":["go"],"k":{"action":"x"}}},"shortcuts":{"sendMessage":"E"}})");
  ASSERT_TRUE(bindings) << bindings.error();
  EXPECT_EQ(bindings->device_key_bindings.at("d").at("k").action, "x");
  EXPECT_EQ(bindings->device_key_bindings.at("d").at("j").action, "go");
  EXPECT_EQ(bindings->shortcuts.send_message, "E");
  EXPECT_EQ(bindings->shortcuts.toggle_sidebar, "Ctrl+\\");

  EXPECT_EQ(error_of(deserialize_preferences(R"({"theme":"a","theme":"b"})")), "duplicate field `theme`");
  EXPECT_EQ(error_of(deserialize_preferences(R"({"deviceKeyBindings":{"d":{"k":{"action":"a","action":"b"}}}})")),
            "duplicate field `action`");
  EXPECT_EQ(error_of(deserialize_preferences(R"({"theme":null})")), "invalid type: null, expected a string");
  EXPECT_EQ(error_of(deserialize_shortcuts_value(Json(3))), "invalid type: integer `3`, expected struct Shortcuts");

  types::Preferences p;
  p.device_key_bindings["b"]["z"].action = "zz";
  p.device_key_bindings["a"]["y"].action = "yy";
  const std::string text = preferences_to_text(p);
  EXPECT_NE(text.find(R"("toggleSidebar":"Ctrl+\\")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("deviceKeyBindings":{"a":{"y":{"action":"yy"}},"b":{"z":{"action":"zz"}}})"),
            std::string::npos);
  EXPECT_EQ(*deserialize_preferences(text), p);
}

TEST(ProfileWorkbenchReader, RulesAndWrittenForm) {
  auto profile = deserialize_profile("{}");
  EXPECT_EQ(*profile, types::default_profile());
  EXPECT_EQ(profile->avatar_emoji, "\xF0\x9F\x99\x82");
  EXPECT_EQ(error_of(deserialize_workbench(R"({"enabledSuiteIds":[]})")), "missing field `modes`");
  EXPECT_EQ(error_of(deserialize_workbench(R"({"modes":[{"isDefault":true}]})")), "missing field `id`");
  EXPECT_EQ(error_of(deserialize_workbench(R"({"modes":[["g",true]]})")),
            "invalid length 2, expected struct WorkMode with 3 elements");
  EXPECT_EQ(error_of(deserialize_workbench(R"({"modes":[],"workflowTemplates":[{"id":"t","title":"T"}]})")),
            "missing field `prompt`");
  EXPECT_EQ(error_of(deserialize_workbench(
                R"({"modes":[],"workflowTemplates":[{"id":"t","title":"T","prompt":"p","suiteCommandRefs":[{"suiteId":"s"}]}]})")),
            "missing field `commandId`");
  EXPECT_EQ(error_of(deserialize_workbench("[]")), "invalid length 0, expected struct Workbench with 4 elements");

  auto workbench = deserialize_workbench(
      R"({"modes":[{"id":"g","enabled":true,"isDefault":true,"x":1}],"workflowTemplates":[{"id":"t","title":"T","prompt":"p"}]})");
  ASSERT_TRUE(workbench) << workbench.error();
  EXPECT_EQ(workbench->workflow_templates[0].description, "");
  EXPECT_TRUE(workbench->workflow_templates[0].enabled);
  const std::string text = workbench_to_text(*workbench);
  EXPECT_EQ(text,
            R"({"modes":[{"id":"g","enabled":true,"isDefault":true}],"enabledSuiteIds":[],"workflowTemplates":[{"id":"t",)"
            R"("title":"T","description":"","enabled":true,"suiteCommandRefs":[],"preferredSkills":[],)"
            R"("preferredMcpServers":[],"stageLabels":[],"prompt":"p","artifactKinds":[]}],"workflowLibraryPinnedKeys":[]})");
  EXPECT_EQ(*deserialize_workbench(text), *workbench);
}

TEST(RunHooksReader, ToolHookRules) {
  auto rules = parse_tool_hook_rules(
      R"([{"id":"r","event":"pre","toolPattern":"*","action":"deny","chatParams":{"b":1,"a":[2]}},)"
      R"(["r2",false,"post","sh*",null,"warn","m"]])");
  ASSERT_TRUE(rules) << rules.error();
  ASSERT_EQ(rules->size(), 2U);
  EXPECT_TRUE((*rules)[0].enabled);
  EXPECT_EQ((*rules)[0].chat_params->dump(), R"({"b":1,"a":[2]})");
  EXPECT_FALSE((*rules)[1].enabled);
  EXPECT_EQ((*rules)[1].message, "m");
  const std::string text = tool_hook_rules_to_text(*rules);
  EXPECT_EQ(*parse_tool_hook_rules(text), *rules);
  EXPECT_NE(text.find(R"("contains":null,"action":"warn","message":"m","chatParams":null)"), std::string::npos);

  EXPECT_EQ(error_of(parse_tool_hook_rules(R"([{"id":"r","toolPattern":"*"}])")), "missing field `event`");
  EXPECT_EQ(error_of(parse_tool_hook_rules(R"([{"id":"r","event":"e","toolPattern":"*","action":"a","enabled":null}])")),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(error_of(parse_tool_hook_rules(R"({})")), "invalid type: map, expected a sequence");
  EXPECT_EQ(error_of(parse_tool_hook_rules(R"([["r",true,"e"]])")),
            "invalid length 3, expected struct ToolHookRule with 8 elements");
  EXPECT_EQ(error_of(parse_tool_hook_rules(R"([{"id":"a","id":"b"}])")), "duplicate field `id`");
}

TEST(RunHooksReader, HandlerGroups) {
  auto settings = parse_run_hooks_settings(
      R"({"hooks":{"z":[],"a":[{"matcher":"m","hooks":[{"command":"c","type":"command","args":null},)"
      R"({"type":"http","url":"u","headers":{"h":"1","h":"2"}},["command","c2",[],"sh",7,true]]}],"z":[{"hooks":[]}]}})");
  ASSERT_TRUE(settings) << settings.error();
  ASSERT_EQ(settings->hooks.size(), 2U);
  EXPECT_EQ(settings->hooks.at("z").size(), 1U);  // the later member wins
  const auto& handlers = settings->hooks.at("a")[0].hooks;
  const auto& command = std::get<RunHookCommand>(handlers[0]);
  EXPECT_FALSE(command.args);
  EXPECT_EQ(command.timeout, 5U);
  EXPECT_EQ(std::get<RunHookHttp>(handlers[1]).headers.at("h"), "2");
  const auto& array_command = std::get<RunHookCommand>(handlers[2]);
  EXPECT_EQ(array_command.args, std::vector<std::string>{});
  EXPECT_EQ(array_command.timeout, 7U);
  EXPECT_TRUE(array_command.async);

  const std::string text = run_hooks_settings_to_text(*settings);
  EXPECT_TRUE(text.starts_with(R"({"hooks":{"a":[{"matcher":"m","hooks":[{"type":"command","command":"c","args":null,)"
                               R"("shell":null,"timeout":5,"async":false})"))
      << text;
  EXPECT_EQ(*parse_run_hooks_settings(text), *settings);
  EXPECT_EQ(run_hooks_settings_to_text(*parse_run_hooks_settings("{}")), R"({"hooks":{}})");
  EXPECT_TRUE(parse_run_hooks_settings("[]")->hooks.empty());

  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {
           Case{R"({"hooks":{"e":[{"hooks":[{"type":"Command","command":"x"}]}]}})",
                "unknown variant `Command`, expected `command` or `http`"},
           Case{R"({"hooks":{"e":[{"hooks":[{"command":"x"}]}]}})", "missing field `type`"},
           Case{R"({"hooks":{"e":[{"hooks":[{"type":"command","type":"http"}]}]}})", "duplicate field `type`"},
           Case{R"({"hooks":{"e":[{"hooks":[{"type":"command","command":"x","timeout":-1}]}]}})",
                "invalid value: integer `-1`, expected u64"},
           Case{R"({"hooks":{"e":[{"hooks":[{"type":"command","command":"x","timeout":1.5}]}]}})",
                "invalid type: floating point `1.5`, expected u64"},
           Case{R"({"hooks":{"e":[{"hooks":[null]}]}})",
                "invalid type: null, expected internally tagged enum RunHookHandler"},
           Case{R"({"hooks":{"e":[{"hooks":[{"type":"http"}]}]}})", "missing field `url`"},
           Case{R"({"hooks":null})", "invalid type: null, expected a map"},
           Case{R"("x")", "invalid type: string \"x\", expected struct RunHooksSettings"},
       }) {
    EXPECT_EQ(error_of(parse_run_hooks_settings(c.text)), c.error) << c.text;
  }
}

TEST(ModelAssignmentsReader, Rules) {
  auto read = parse_model_assignments(R"({"chat":["p","m"],"translate":null,"work":{"x":1}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->chat, (ModelAssignment{.provider_id = "p", .model_id = "m"}));
  EXPECT_FALSE(read->translate);
  EXPECT_EQ(model_assignments_to_json(*read).dump(), R"({"chat":{"providerId":"p","modelId":"m"}})");
  EXPECT_EQ(*parse_model_assignments("{}"), ModelAssignments{});
  EXPECT_EQ(parse_model_assignments(R"([null,["p","m"]])")->topic_naming->model_id, "m");

  EXPECT_EQ(error_of(parse_model_assignments(R"({"chat":null,"chat":null})")), "duplicate field `chat`");
  EXPECT_EQ(error_of(parse_model_assignments(R"({"chat":{"providerId":"p"}})")), "missing field `modelId`");
  EXPECT_EQ(error_of(parse_model_assignments(R"({"chat":{}})")), "missing field `providerId`");
  EXPECT_EQ(error_of(parse_model_assignments(R"({"chat":["p"]})")),
            "invalid length 1, expected struct ModelAssignment with 2 elements");
  EXPECT_EQ(error_of(parse_model_assignments("5")), "invalid type: integer `5`, expected struct ModelAssignments");
}

TEST(ModelAssignmentsReader, RemoveProviderAssignments) {
  Json assignments = Json::parse(
      R"({"chat":{"provider_id":"gone"},"premium":{"providerId":"other","provider_id":"gone"},)"
      R"("meeting":{"providerId":"GONE"},"work":"gone","standard":{"providerId":"keep"}})");
  remove_provider_assignments(assignments, "gone");
  EXPECT_EQ(assignments.dump(), R"({"meeting":{"providerId":"GONE"},"work":"gone","standard":{"providerId":"keep"}})");
  Json not_object = Json::array({1});
  remove_provider_assignments(not_object, "gone");
  EXPECT_EQ(not_object, Json::array({1}));
}

TEST(TtsPreference, Keys) {
  EXPECT_EQ(tts_preference_key(" 007 "), "velmoraTtsPreference:7");
  EXPECT_EQ(tts_preference_key("+42"), "velmoraTtsPreference:42");
  for (const char* bad : {"", "+", "-", "-5", "0", "12a", "99999999999999999999"}) {
    EXPECT_FALSE(tts_preference_key(bad)) << bad;
  }
}

class TtsPreferenceStore : public repos_test_store::MigratedStore {};

TEST_F(TtsPreferenceStore, SaveLoadAndErrors) {
  EXPECT_EQ(*load_tts_preference(conn(), "7"), VelmoraTtsPreference{});
  const VelmoraTtsPreference pref{.model_id = "m", .voice_id = "v"};
  ASSERT_TRUE(save_tts_preference(conn(), "+7", pref));
  EXPECT_EQ(*get_setting_value(conn(), "velmoraTtsPreference:7"), R"({"modelId":"m","voiceId":"v"})");
  EXPECT_EQ(*load_tts_preference(conn(), "007"), pref);
  ASSERT_TRUE(save_tts_preference(conn(), "7", VelmoraTtsPreference{}));
  EXPECT_FALSE(*get_setting_value(conn(), "velmoraTtsPreference:7"));

  auto invalid = save_tts_preference(conn(), "abc", pref);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "conversion failure: invalid TTS preference owner");
  EXPECT_EQ(*load_tts_preference(conn(), "abc"), VelmoraTtsPreference{});

  ASSERT_TRUE(put_setting_value(conn(), "velmoraTtsPreference:8", R"({"modelId":"m","voiceId":"v","x":1})"));
  auto extra = load_tts_preference(conn(), "8");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().text(), "conversion failure: unknown field `x`, expected `modelId` or `voiceId`");
  ASSERT_TRUE(put_setting_value(conn(), "velmoraTtsPreference:8", R"({"modelId":"m"})"));
  EXPECT_EQ(load_tts_preference(conn(), "8").error().text(), "conversion failure: missing field `voiceId`");
}

TEST(JsonStringList, WholeTextIsOneArrayOfStrings) {
  EXPECT_EQ(*parse_json_string_list(R"( ["a","b"] )"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(parse_json_string_list(R"(["a",1])"));
  EXPECT_FALSE(parse_json_string_list(R"(["a"] ["b"])"));
  EXPECT_FALSE(parse_json_string_list("null"));
}

}  // namespace settings_document_readers_test
}  // namespace hadrel::repos
