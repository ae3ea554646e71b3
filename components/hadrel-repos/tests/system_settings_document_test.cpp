#include <hadrel_repos/settings_values.hpp>
#include <hadrel_repos/system_settings_document.hpp>
#include <hadrel_repos/system_settings_json.hpp>

#include <gtest/gtest.h>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace system_settings_document_test {

TEST(SystemSettingsReader, ReadsBackWhatTheEncoderWrites) {
  types::SystemSettings s = types::default_system_settings();
  s.auto_start = true;
  s.context_budget_percent = 200;
  s.context_budget_by_model = {{"b", "2"}, {"a", "1"}};
  s.langfuse_max_field_chars = 1ULL << 40;
  s.trusted_work_dirs = {"/x"};
  s.brantle_aigc.tts = "t";
  s.brantle_aigc.extra["z"] = nlohmann::ordered_json{{"q", 1}, {"p", 2}};
  s.korrin.extra["custom"] = "kept";
  s.korrin.max_inner_steps = 12;
  auto read = deserialize_system_settings(encode_system_settings_json(s));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, s);
  // The retained members come back in their own order, first in the section.
  EXPECT_NE(encode_system_settings_json(*read).find(R"("brantleAigc":{"z":{"q":1,"p":2},"imageGenerate")"),
            std::string::npos);
}

TEST(SystemSettingsReader, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {" {} ", ""},
      {R"([true,false,"off"])", ""},
      {R"({"contextBudgetPercent":255,"contextBudgetByModel":{"m":"1","m":"2"}})", ""},
      {R"({"korrin":{"enabled":true,"unknown":{"x":1}},"unknownTop":5})", ""},
      {R"({"autoStart":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"autoStart":true,"autoStart":false})", "duplicate field `autoStart`"},
      {R"({"korrin":{"model":"a","model":"b"}})", "duplicate field `model`"},
      {R"({"contextBudgetPercent":256})", "invalid value: integer `256`, expected u8"},
      {R"({"subagentMaxDepth":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"zumiraRequestTimeoutMs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"proxyUrl":null})", "invalid type: null, expected a string"},
      {R"({"contextBudgetByModel":{"m":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"korrin":[]})", "invalid type: sequence, expected struct KorrinSettings"},
      {R"({"brantleAigc":"x"})", "invalid type: string \"x\", expected media generation settings"},
      {R"("x")", "invalid type: string \"x\", expected struct SystemSettings"},
  };
  for (const Case& c : cases) {
    auto read = deserialize_system_settings(c.text);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
  EXPECT_FALSE(deserialize_system_settings("{} x"));

  auto array_form = deserialize_system_settings(R"([true,false,"off"])");
  EXPECT_TRUE(array_form->auto_start);
  EXPECT_EQ(array_form->keep_awake_mode, "off");
  auto repeated_map = deserialize_system_settings(R"({"contextBudgetByModel":{"m":"1","m":"2"}})");
  EXPECT_EQ(repeated_map->context_budget_by_model.at("m"), "2");
  auto korrin_only = deserialize_system_settings(R"({"korrin":{"enabled":true}})");
  EXPECT_TRUE(korrin_only->korrin.enabled);
  EXPECT_EQ(korrin_only->korrin.max_inner_steps, 8U);
  EXPECT_EQ(korrin_only->korrin.min_operation_confidence, 0.55);
}

TEST(SystemSettingsReader, PerKeyReadingNamesEachBadKey) {
  std::vector<std::string> fell_back;
  auto read = deserialize_system_settings(
      R"({"autoStart":1,"proxyUrl":"p","korrin":{"model":5,"enabled":true},"brantleAigc":7})", &fell_back);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(fell_back, (std::vector<std::string>{"autoStart", "brantleAigc", "korrin.model"}));
  EXPECT_EQ(read->proxy_url, "p");
  EXPECT_TRUE(read->korrin.enabled);
  EXPECT_EQ(read->korrin.model, std::string(types::kDefaultKorrinModel));
}

TEST(RetiredKorrinHost, HostForms) {
  const std::string host(types::kLegacyInternalHost);
  ASSERT_EQ(host.size(), 12U);
  for (const std::string& url : {"http://" + host, " user@" + host + ":80/x ", "HTTP://" + host, "[" + host + "]"}) {
    EXPECT_TRUE(is_retired_korrin_host(url)) << url;
  }
  EXPECT_FALSE(is_retired_korrin_host(""));
  EXPECT_FALSE(is_retired_korrin_host("https://decider.example.com"));
}

class SystemCleanups : public repos_test_store::MigratedStore {
 protected:
  std::optional<std::string> stored() { return *get_setting_value(conn(), kSystemSettingsKey); }
  void store(const std::string& text) { ASSERT_TRUE(put_setting_value(conn(), kSystemSettingsKey, text)); }
};

TEST_F(SystemCleanups, KnowledgeKeys) {
  EXPECT_EQ(migrate_system_knowledge_keys(conn()), false);
  store(R"({"retrievalBackend":"local"})");
  EXPECT_EQ(migrate_system_knowledge_keys(conn()), true);
  EXPECT_EQ(stored(), R"({"retrievalBackend":"remote"})");
  EXPECT_EQ(migrate_system_knowledge_keys(conn()), false);
  store(R"({"zeta":1,"kgEnabled":true,"alpha":2})");
  EXPECT_EQ(migrate_system_knowledge_keys(conn()), true);
  EXPECT_EQ(stored(), R"({"alpha":2,"zeta":1})");
  store("not json");
  EXPECT_EQ(migrate_system_knowledge_keys(conn()), false);
  EXPECT_EQ(stored(), "not json");
}

TEST_F(SystemCleanups, SandboxProfile) {
  for (const char* word : {"none", "open", "off"}) {
    store(std::string(R"({"sandboxProfile":")") + word + R"("})");
    EXPECT_EQ(migrate_system_sandbox_profile(conn()), true) << word;
    EXPECT_EQ(stored(), R"({"sandboxProfile":"workspace"})");
  }
  store(R"({"sandboxProfile":"strict"})");
  EXPECT_EQ(migrate_system_sandbox_profile(conn()), false);
  store("[1]");
  EXPECT_EQ(migrate_system_sandbox_profile(conn()), false);
}

TEST_F(SystemCleanups, KorrinEndpoint) {
  store(R"({"autoStart":true})");
  EXPECT_EQ(migrate_korrin_endpoint(conn()), false);
  EXPECT_EQ(stored(), R"({"autoStart":true})");
  store(R"({"korrin":{"baseUrl":"https://decider.example.com","enabled":true}})");
  EXPECT_EQ(migrate_korrin_endpoint(conn()), false);
  store(std::string(R"({"korrin":{"x":1,"baseUrl":"http://)") + std::string(types::kLegacyInternalHost) +
        R"(:9000","enabled":true,"allowRemote":true}})");
  EXPECT_EQ(migrate_korrin_endpoint(conn()), true);
  auto read = deserialize_system_settings(*stored());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->korrin.enabled);
  EXPECT_FALSE(read->korrin.allow_remote);
  EXPECT_EQ(read->korrin.base_url, "");
  EXPECT_EQ(read->korrin.extra.at("x"), 1);
  store("   ");
  EXPECT_EQ(migrate_korrin_endpoint(conn()), false);
}

}  // namespace system_settings_document_test
}  // namespace hadrel::repos
