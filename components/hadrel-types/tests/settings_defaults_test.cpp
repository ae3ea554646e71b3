#include <hadrel_types/settings_defaults.hpp>

#include <gtest/gtest.h>

namespace hadrel::types {

TEST(SettingsDefaults, PreferencesAndProfile) {
  const Preferences p = default_preferences();
  EXPECT_EQ(p.language, "en");
  EXPECT_EQ(p.theme, "light");
  EXPECT_EQ(p.panel_interaction, "click");
  EXPECT_TRUE(p.prompt_suggestions);
  EXPECT_TRUE(p.message_node_rail_enabled);
  EXPECT_FALSE(p.show_intermediate_artifacts);
  EXPECT_TRUE(p.device_key_bindings.empty());
  EXPECT_EQ(p.shortcuts, default_shortcuts());
  EXPECT_EQ(p.shortcuts.toggle_sidebar, "Ctrl+\\");
  EXPECT_EQ(p.shortcuts.toggle_right_panel, "Ctrl+Alt+\\");
  EXPECT_EQ(p.shortcuts.open_settings, "Ctrl+,");
  EXPECT_EQ(p.shortcuts.toggle_voice_typing, "Ctrl+Shift+V");
  EXPECT_EQ(DeviceKeyBinding{}.action, "none");

  const Profile profile = default_profile();
  EXPECT_EQ(profile.display_name, "本地用户");
  EXPECT_EQ(profile.avatar_emoji, "🙂");
  EXPECT_EQ(profile.avatar_kind, "initial");
}

TEST(SettingsDefaults, SystemCompleteAndKeyDefaults) {
  const SystemSettings complete = default_system_settings();
  EXPECT_EQ(complete.keep_awake_mode, "off");
  EXPECT_EQ(complete.sandbox_profile, "workspace");
  EXPECT_TRUE(complete.zumira_marketplace_primary);
  EXPECT_FALSE(complete.langfuse_enabled);
  EXPECT_EQ(complete.subagent_max_parallel, 4U);
  EXPECT_EQ(complete.zumira_request_timeout_ms, 25000U);
  EXPECT_EQ(complete.langfuse_sample_rate, 1.0);
  EXPECT_EQ(complete.langfuse_max_field_chars, 48000U);
  EXPECT_EQ(complete.channel_trust_level, "L0");
  EXPECT_EQ(complete.steering_drain_mode, "oneAtATime");
  EXPECT_TRUE(complete.brantle_aigc.tts.empty());
  EXPECT_EQ(complete.korrin, default_korrin_settings());

  // A stored `{}` differs only in the two keys whose absence normalisation must see.
  SystemSettings stored_empty;
  EXPECT_EQ(stored_empty.keep_awake_mode, "");
  EXPECT_EQ(stored_empty.sandbox_profile, "");
  normalize_keep_awake(stored_empty);
  EXPECT_EQ(stored_empty.keep_awake_mode, "off");
  stored_empty.sandbox_profile = "workspace";
  EXPECT_EQ(stored_empty, complete);
}

TEST(SettingsDefaults, KorrinComputerUseWorkbench) {
  const KorrinSettings k = default_korrin_settings();
  EXPECT_FALSE(k.model.empty());
  EXPECT_EQ(k.text_completion, "off");
  EXPECT_EQ(k.max_inner_steps, 8U);
  EXPECT_EQ(k.min_operation_confidence, 0.55);
  EXPECT_EQ(k.min_target_confidence, 0.5);

  const ComputerUseSettings cu = default_computer_use_settings();
  EXPECT_TRUE(is_intl_edition());
  EXPECT_FALSE(cu.visual_evidence_enabled);
  EXPECT_FALSE(cu.foreground_input_enabled);
  EXPECT_TRUE(cu.enabled);
  EXPECT_FALSE(cu.unattended_read_enabled);
  ASSERT_EQ(cu.allowed_apps.size(), 1U);
  EXPECT_EQ(cu.allowed_apps[0],
            (ComputerUseAllowedApp{.id = "*", .name = "All applications", .kind = "scope", .enabled = true}));
  EXPECT_EQ(ComputerUseAllowedApp{}.kind, "application");
  EXPECT_EQ(cu.synthetic_input_policy.mode, "deny");
  EXPECT_TRUE(cu.synthetic_input_policy.use_default_list);

  const Workbench wb = default_workbench();
  ASSERT_EQ(wb.modes.size(), 4U);
  EXPECT_EQ(wb.modes[0].id, "general");
  EXPECT_TRUE(wb.modes[0].is_default);
  EXPECT_EQ(wb.modes[3].id, "writing");
  EXPECT_FALSE(wb.modes[3].is_default);
  EXPECT_TRUE(wb.modes[3].enabled);
  EXPECT_TRUE(wb.workflow_templates.empty());
  EXPECT_EQ(kDefaultConversationRetrieval, "auto");
}

TEST(NormalizeKeepAwake, ModeAndFlagAgree) {
  struct Case {
    std::string mode;
    bool keep_awake;
    std::string want_mode;
    bool want_keep_awake;
  };
  const std::vector<Case> cases = {
      {" off ", true, "off", false},
      {"display-on", false, "display-on", true},
      {"sleep-continue", true, "sleep-continue", false},
      {"sleep-continue", false, "sleep-continue", false},
      {"Display-On", true, "display-on", true},
      {"Display-On", false, "off", false},
      {"", true, "display-on", true},
      {"", false, "off", false},
  };
  for (const auto& c : cases) {
    SystemSettings s;
    s.keep_awake_mode = c.mode;
    s.keep_awake = c.keep_awake;
    normalize_keep_awake(s);
    EXPECT_EQ(s.keep_awake_mode, c.want_mode) << c.mode;
    EXPECT_EQ(s.keep_awake, c.want_keep_awake) << c.mode;
  }
}

TEST(LegacyInternalHost, HostPartRecognised) {
  const std::string host(kLegacyInternalHost);
  for (const std::string& url : {host, "  " + host + "  ", "http://" + host, "HTTPS://" + host + "/v1",
                                 "git+ssh://" + host, "https://user:pw@" + host + ":8443/x", host + "?q=1",
                                 host + "#frag", "[" + host + "]:80", "http://[" + host + "]/"}) {
    EXPECT_TRUE(is_legacy_internal_host(url)) << url;
  }
  for (const std::string& url : {std::string(), std::string("   "), "1" + host, host + "1", host + ".example.com",
                                 "http:/" + host, "://" + host, "https://example.com/" + host}) {
    EXPECT_FALSE(is_legacy_internal_host(url)) << url;
  }
}

TEST(LegacyInternalHost, KorrinEndpointAllowed) {
  const std::string legacy = "http://" + std::string(kLegacyInternalHost) + ":9000";
  EXPECT_FALSE(korrin_endpoint_allowed(true, legacy, std::nullopt));
  EXPECT_FALSE(korrin_endpoint_allowed(true, legacy, "   "));
  EXPECT_TRUE(korrin_endpoint_allowed(true, legacy, "https://decider.example.com"));
  EXPECT_FALSE(korrin_endpoint_allowed(true, "https://decider.example.com", " " + legacy + " "));
  EXPECT_TRUE(korrin_endpoint_allowed(false, legacy, legacy));
}

}  // namespace hadrel::types
