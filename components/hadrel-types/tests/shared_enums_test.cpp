#include <hadrel_types/shared_enums.hpp>

#include <gtest/gtest.h>

namespace hadrel::types {

TEST(SharedEnums, ExactReadersRoundTripAndName) {
  EXPECT_EQ(parse_planning_policy("auto"), PlanningPolicy::auto_);
  EXPECT_EQ(word_of(PlanningPolicy::auto_), "auto");
  EXPECT_EQ(parse_planning_depth("deep"), PlanningDepth::deep);
  EXPECT_EQ(parse_planning_state("skipped"), PlanningState::skipped);
  EXPECT_EQ(static_cast<int>(PlanningState::skipped), 6);
  EXPECT_EQ(parse_run_source("plan_step"), RunSource::plan_step);
  EXPECT_EQ(word_of(RunSource::api), "api");
  EXPECT_EQ(parse_retry_class("reconcile_then_retry"), RetryClass::reconcile_then_retry);
  EXPECT_EQ(parse_effect_class("external_idempotent"), EffectClass::external_idempotent);
  EXPECT_EQ(parse_tool_execution_state("failed_retryable"), ToolExecutionState::failed_retryable);
  EXPECT_EQ(word_of(ToolExecutionState::waiting_approval), "waiting_approval");
}

TEST(SharedEnums, ExactReaderErrors) {
  struct Case {
    std::string message;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {parse_planning_policy("Auto").error().message, "unknown PlanningPolicy: Auto"},
      {parse_planning_depth(" brief").error().message, "unknown PlanningDepth:  brief"},
      {parse_planning_state("done").error().message, "unknown PlanningState: done"},
      {parse_run_source("queue").error().message, "unknown run source: queue"},
      {parse_retry_class("").error().message, "unknown RetryClass: "},
      {parse_effect_class("read").error().message, "unknown EffectClass: read"},
      {parse_tool_execution_state("running").error().message, "unknown ToolExecutionState: running"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
}

TEST(SharedEnums, RunInputMode) {
  EXPECT_EQ(parse_run_input_mode("steer"), RunInputMode::steer);
  EXPECT_EQ(parse_run_input_mode("follow_up"), RunInputMode::follow_up);
  EXPECT_EQ(parse_run_input_mode("followUp"), RunInputMode::follow_up);
  for (const char* t : {"next", "nextTurn", "next_turn"}) EXPECT_EQ(parse_run_input_mode(t), RunInputMode::next_turn);
  EXPECT_EQ(parse_run_input_mode("Steer"), std::nullopt);
  EXPECT_EQ(parse_run_input_mode("queue"), std::nullopt);
  EXPECT_EQ(word_of(RunInputMode::follow_up), "follow_up");
  EXPECT_EQ(word_of(RunInputMode::next_turn), "next_turn");
}

TEST(SharedEnums, LenientReaders) {
  EXPECT_EQ(parse_search_recency(" month "), SearchRecency::month);
  EXPECT_EQ(parse_search_recency("ANY"), SearchRecency::any);
  EXPECT_EQ(parse_search_recency("days"), std::nullopt);
  EXPECT_EQ(parse_search_recency("year"), std::nullopt);
  EXPECT_EQ(parse_search_recency(""), std::nullopt);

  EXPECT_EQ(parse_api_style_lenient(" CHAT "), ApiStyle::chat);
  EXPECT_EQ(parse_api_style_lenient("chat_completions"), ApiStyle::chat);
  EXPECT_EQ(parse_api_style_lenient("Messages"), ApiStyle::anthropic);
  EXPECT_EQ(parse_api_style_lenient("Responses"), ApiStyle::responses);
  EXPECT_EQ(parse_api_style_lenient("openai"), ApiStyle::auto_);
  EXPECT_EQ(parse_api_style_lenient("auto"), ApiStyle::auto_);
  EXPECT_EQ(parse_api_style_lenient(""), ApiStyle::auto_);
}

TEST(SharedEnums, LanguageCodes) {
  struct Case {
    std::string tag;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"zh_CN", "zh"}, {"ZH", "zh"},    {"zh-Hans", "zh"}, {"zh_HK", "cht"},  {"zh-Hant", "cht"},
      {"EN_us", "en"}, {" ja-JP ", "ja"}, {"ko_kr", "ko"}, {"es-MX", "es"},   {"cht", "cht"},
      {"en-AU", std::nullopt}, {"zh-SG", std::nullopt}, {"fr", std::nullopt}, {"pt-BR", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_language_code(c.tag), c.code) << c.tag;
  EXPECT_EQ(ui_language_of("fr"), UiLanguage::zh);
  EXPECT_EQ(ui_language_of(""), UiLanguage::zh);
  EXPECT_EQ(ui_language_of("zh-TW"), UiLanguage::cht);
  EXPECT_EQ(ui_language_of("ko"), UiLanguage::ko);
}

TEST(SharedEnums, Capabilities) {
  EXPECT_EQ(canonical_capability_name("hadrel.settings"), "tolvane.settings");
  EXPECT_EQ(canonical_capability_name("qel.localKnowledge"), "tolvane.localKnowledge");
  EXPECT_EQ(canonical_capability_name("tolvane.settings"), "tolvane.settings");
  EXPECT_EQ(canonical_capability_name("something.else"), "something.else");
  EXPECT_EQ(canonical_capability_name(" hadrel.settings"), " hadrel.settings");
  EXPECT_TRUE(is_known_capability("tolvane.asr"));
  EXPECT_TRUE(is_known_capability("tolvane.skillAuthoring"));
  EXPECT_FALSE(is_known_capability("Tolvane.settings"));
  EXPECT_FALSE(is_known_capability("hadrel.settings"));
  EXPECT_FALSE(is_known_capability("tolvane.office"));
  EXPECT_TRUE(implies_office_capability("tolvane.office.spreadsheet"));
  EXPECT_FALSE(implies_office_capability("tolvane.office.docs"));
}

TEST(SharedEnums, ConfirmationRecordState) {
  EXPECT_EQ(new_confirmation_record(true, true, false, false, false, 0).state, "confirmed");
  EXPECT_EQ(new_confirmation_record(true, false, false, false, false, 0).state, "unconfirmed");
  const auto none = new_confirmation_record(false, false, true, false, true, 7);
  EXPECT_EQ(none.state, "none");
  EXPECT_TRUE(none.flag_a);
  EXPECT_TRUE(none.flag_c);
  EXPECT_EQ(none.number, 7);
  EXPECT_TRUE(none.first_list.empty() && none.second_list.empty() && none.third_list.empty());
}

}  // namespace hadrel::types
