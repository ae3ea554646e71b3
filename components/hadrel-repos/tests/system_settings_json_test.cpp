#include <hadrel_repos/system_settings_json.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

namespace hadrel::repos {
namespace system_settings_json_test {

using Ordered = nlohmann::ordered_json;

Ordered encode(const types::SystemSettings& settings) {
  const std::string text = encode_system_settings_json(settings);
  return Ordered::parse(text);
}

std::vector<std::string> keys_of(const Ordered& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(SystemSettingsJson, TopLevelKeysInOrderAndCompact) {
  const std::string text = encode_system_settings_json(types::default_system_settings());
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const std::vector<std::string> expected = {
      "autoStart", "keepAwake", "keepAwakeMode", "desktopNotifications", "soundNotifications",
      "closeWindowBehavior", "proxyMode", "proxyUrl", "homeLocation", "locationAllowOs",
      "locationAllowNetwork", "dataSharing", "sandboxWorkspace", "sandboxProfile", "sandboxBackend",
      "sandboxMaskHostPaths", "sandboxOsEnforce", "sandboxMcpOsEnforce", "sandboxBlockChildNet",
      "sandboxWinAppContainer", "sensitivePathGuard", "scheduledTaskPermission", "checkpointEnabled",
      "checkpointThresholds", "contextBudgetTokens", "contextBudgetPercent", "contextBudgetByModel",
      "shellOutputSanitizeEnabled", "toolHistoryPruneEnabled", "linkOpenMode", "browserAgentEnabled",
      "browserEvalEnabled", "browserProcedureMemory", "browserHttpFastPath", "browserChromeAgentEnabled",
      "visionSidecarEnabled", "subagentEnabled", "subagentMaxParallel", "subagentAutoDelegate",
      "mcpDeferred", "projectInstructionsEnabled", "folderTrustRequired", "trustedWorkDirs",
      "authorizedFolders", "llmCompactFallbackEnabled", "softPrefireEnabled", "steerFollowUpEnabled",
      "runningSubmitMode", "steeringDrainMode", "followUpDrainMode", "adaptiveContextPolicyEnabled",
      "subagentIsolateWorkDir", "subagentMaxDepth", "durableSubagentEnabled", "goalStagnationHintsEnabled",
      "officeQaIntensity", "maxModeEnabled", "maxModeCandidates", "maxModeParallelism", "maxModeJudge",
      "cloudSyncEnabled", "syncLargeFiles", "kavrelBaseUrl", "orthaneBaseUrl", "workbenchMode",
      "retrievalBackend", "remoteKnowledgeEnabled", "orchestrationProfile", "channelTrustLevel",
      "channelInteractiveApproval", "zumiraBaseUrl", "zumiraEnabled", "zumiraMarketplacePrimary",
      "quilleryFallbackEnabled", "zumiraRequestTimeoutMs", "langfuseEnabled", "langfuseBaseUrl",
      "langfusePublicKey", "langfusePrivacyMode", "langfuseSampleRate", "langfuseMaxFieldChars",
      "brantleAigc", "korrin"};
  EXPECT_EQ(keys_of(Ordered::parse(text)), expected);
}

TEST(SystemSettingsJson, ValuesAreWrittenWithTheirTypes) {
  types::SystemSettings s = types::default_system_settings();
  s.auto_start = true;
  s.proxy_url = "http://proxy:8080";
  s.context_budget_tokens = 120000;
  s.context_budget_percent = 80;
  s.trusted_work_dirs = {"/a", "/b"};
  s.zumira_request_timeout_ms = 9000;
  const Ordered out = encode(s);
  EXPECT_EQ(out["autoStart"], true);
  EXPECT_EQ(out["keepAwakeMode"], "off");
  EXPECT_EQ(out["proxyUrl"], "http://proxy:8080");
  EXPECT_EQ(out["contextBudgetTokens"], 120000);
  EXPECT_EQ(out["contextBudgetPercent"], 80);
  EXPECT_EQ(out["trustedWorkDirs"], Ordered::array({"/a", "/b"}));
  EXPECT_EQ(out["authorizedFolders"], Ordered::array());
  EXPECT_EQ(out["zumiraRequestTimeoutMs"], 9000);
  EXPECT_EQ(out["langfuseSampleRate"], 1.0);
  EXPECT_EQ(out["langfuseMaxFieldChars"], 48000);
}

TEST(SystemSettingsJson, ContextBudgetByModelKeysAscend) {
  types::SystemSettings s;
  s.context_budget_by_model["b"] = "2";
  s.context_budget_by_model["a"] = "1";
  EXPECT_NE(encode_system_settings_json(s).find(R"("contextBudgetByModel":{"a":"1","b":"2"})"), std::string::npos);
}

TEST(SystemSettingsJson, EmptyOptionalMediaKeysAreLeftOut) {
  struct Case {
    std::string tts;
    std::string voice;
    std::string ocr;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"", "", "", {"imageGenerate", "imageEdit", "videoGenerate"}},
      {"t", "", "o", {"imageGenerate", "imageEdit", "videoGenerate", "tts", "ocr"}},
      {"t", "v", "o", {"imageGenerate", "imageEdit", "videoGenerate", "tts", "ttsVoice", "ocr"}},
  };
  for (const Case& c : cases) {
    types::SystemSettings s;
    s.brantle_aigc.tts = c.tts;
    s.brantle_aigc.tts_voice = c.voice;
    s.brantle_aigc.ocr = c.ocr;
    EXPECT_EQ(keys_of(encode(s)["brantleAigc"]), c.keys);
  }
}

TEST(SystemSettingsJson, KorrinSectionKeysInOrder) {
  const std::vector<std::string> expected = {
      "enabled",          "selectionEnabled", "userConfigured", "baseUrl",
      "apiKey",           "apiKeyConfigured", "model",          "maxInnerSteps",
      "minOperationConfidence", "minTargetConfidence", "textCompletion", "allowRemote"};
  EXPECT_EQ(keys_of(encode(types::SystemSettings{})["korrin"]), expected);
}

TEST(SystemSettingsJson, KorrinKeyIsNeverWrittenInClear) {
  struct Case {
    std::string api_key;
    bool configured;
    std::string written_key;
    bool written_configured;
  };
  const std::vector<Case> cases = {
      {"", false, "", false},
      {"__KEYRING__", true, "__KEYRING__", true},
      {"__LOCAL_STORAGE__", false, "__LOCAL_STORAGE__", false},
      {"sk-secret-value", false, "", true},
      {"sk-secret-value", true, "", true},
  };
  for (const Case& c : cases) {
    types::SystemSettings s;
    s.korrin.api_key = c.api_key;
    s.korrin.api_key_configured = c.configured;
    const std::string text = encode_system_settings_json(s);
    EXPECT_EQ(text.find("sk-secret-value"), std::string::npos);
    const Ordered out = Ordered::parse(text);
    EXPECT_EQ(out["korrin"]["apiKey"], c.written_key) << c.api_key;
    EXPECT_EQ(out["korrin"]["apiKeyConfigured"], c.written_configured) << c.api_key;
  }
}

TEST(SystemSettingsJson, RetainedSectionMembersComeFirstInAscendingOrder) {
  types::SystemSettings s;
  s.korrin.extra["zeta"] = Ordered::array({1, 2});
  s.korrin.extra["alpha"] = Ordered{{"y", 1}, {"x", 2}};
  s.brantle_aigc.extra["b"] = nullptr;
  s.brantle_aigc.extra["a"] = "kept";
  const Ordered out = encode(s);
  EXPECT_EQ(keys_of(out["korrin"]).front(), "alpha");
  EXPECT_EQ(keys_of(out["korrin"])[1], "zeta");
  EXPECT_EQ(keys_of(out["korrin"])[2], "enabled");
  EXPECT_EQ(out["korrin"]["alpha"].dump(), R"({"y":1,"x":2})");
  EXPECT_EQ(keys_of(out["brantleAigc"]),
            (std::vector<std::string>{"a", "b", "imageGenerate", "imageEdit", "videoGenerate"}));
}

TEST(SystemSettingsJson, NonFiniteNumbersAreNull) {
  types::SystemSettings s;
  s.langfuse_sample_rate = std::numeric_limits<double>::quiet_NaN();
  s.korrin.min_operation_confidence = std::numeric_limits<double>::infinity();
  s.korrin.min_target_confidence = -std::numeric_limits<double>::infinity();
  const Ordered out = encode(s);
  EXPECT_TRUE(out["langfuseSampleRate"].is_null());
  EXPECT_TRUE(out["korrin"]["minOperationConfidence"].is_null());
  EXPECT_TRUE(out["korrin"]["minTargetConfidence"].is_null());
}

TEST(SystemSettingsJson, NarrowIntegersAreWrittenAsNumbers) {
  types::SystemSettings s;
  s.context_budget_percent = 255;
  s.korrin.max_inner_steps = 4294967295U;
  const Ordered out = encode(s);
  EXPECT_EQ(out["contextBudgetPercent"], 255);
  EXPECT_EQ(out["korrin"]["maxInnerSteps"], 4294967295U);
}

TEST(SystemSettingsJson, InvalidUtf8DoesNotFailTheEncoding) {
  types::SystemSettings s;
  s.home_location = std::string("caf\xC3", 4);
  const std::string text = encode_system_settings_json(s);
  EXPECT_TRUE(Ordered::accept(text));
}

}  // namespace system_settings_json_test
}  // namespace hadrel::repos
