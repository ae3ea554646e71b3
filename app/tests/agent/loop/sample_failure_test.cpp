#include <hadrel_lib/agent/loop/sample_failure.hpp>

#include <gtest/gtest.h>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_lib/agent/loop/sample_step.hpp>
#include <hadrel_types/settings_defaults.hpp>

#include "../../agent_run/agent_run_fakes.hpp"

namespace hadrel::app::agent_loop {
namespace sample_failure_test {

using agent_run::agent_run_fakes::run_sync;

class InterruptedAnswers : public agent_run::agent_run_fakes::RunStore {
 protected:
  void SetUp() override {
    RunStore::SetUp();
    loop_.task = &state_;
  }
  std::optional<std::string> persist(std::string text) { return run_sync(persist_interrupted_answer(loop_, std::move(text))); }

  LoopState loop_;
};

TEST_F(InterruptedAnswers, TheCutAnswerIsWithdrawnStoredWithoutInternalBlocksAndAnnounced) {
  const std::string partial = "half an answer" + std::string(agent_core::kInternalContextOpenTag) + "hidden" +
                              std::string(agent_core::kInternalContextCloseTag);
  const std::string cleaned = agent_core::strip_internal_context(partial);
  ASSERT_EQ(persist(partial), std::nullopt);
  EXPECT_EQ(sink_->kinds(), (std::vector<std::string>{"message_reset", "message_final"}));
  EXPECT_EQ(sink_->of<agent_runtime::MessageResetEvent>()[0].reason, "cancel");
  const auto final = sink_->of<agent_runtime::MessageFinalEvent>()[0];
  EXPECT_TRUE(final.interrupted);
  EXPECT_EQ(final.text, cleaned);
  EXPECT_EQ(text("SELECT role || '|' || content || '|' || source || '|' || run_id || '|' || id FROM messages"),
            "assistant|" + cleaned + "|interrupted|r1|" + final.message_id.value_or("?"));
}

TEST_F(InterruptedAnswers, NothingToKeepForABlankAnswer) {
  EXPECT_EQ(persist(" \n"), std::nullopt);
  EXPECT_TRUE(sink_->kinds().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(InterruptedAnswers, AStorageFailureIsTheStepsTextAndAnnouncesNothingFinal) {
  exec("DROP TABLE messages");
  const auto failed = persist("half an answer");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->starts_with(kInterruptedPersistFailed)) << *failed;
  EXPECT_GT(failed->size(), kInterruptedPersistFailed.size());
  EXPECT_EQ(sink_->kinds(), std::vector<std::string>{"message_reset"});
}

class MaxModeSettingsReads : public agent_run::agent_run_fakes::RunStore {};

TEST_F(MaxModeSettingsReads, StoredKeysDefaultsOrNothing) {
  EXPECT_EQ(read_max_mode_settings(nullptr), std::nullopt);
  const auto absent = read_max_mode_settings(store_);
  ASSERT_TRUE(absent);
  const types::SystemSettings defaults = types::default_system_settings();
  EXPECT_EQ(absent->enabled, defaults.max_mode_enabled);
  EXPECT_EQ(absent->candidates, defaults.max_mode_candidates);
  EXPECT_EQ(absent->parallelism, defaults.max_mode_parallelism);
  EXPECT_EQ(absent->judge, defaults.max_mode_judge);

  exec(R"(INSERT INTO settings (key, value) VALUES ('system', '{"maxModeEnabled":true,"maxModeCandidates":5,)"
       R"("maxModeParallelism":0,"maxModeJudge":"LLM"}'))");
  const auto stored = read_max_mode_settings(store_);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->enabled);
  EXPECT_EQ(stored->candidates, 5u);
  EXPECT_EQ(stored->parallelism, 0u);
  EXPECT_EQ(stored->judge, "LLM");

  exec("UPDATE settings SET value = '{\"maxModeCandidates\":-1}' WHERE key = 'system'");
  EXPECT_EQ(read_max_mode_settings(store_), std::nullopt);
  exec("DROP TABLE settings");
  EXPECT_EQ(read_max_mode_settings(store_), std::nullopt);
}

TEST(HostVisionOverlay, OnlyACancelledOverlayOfTheSameModelAnswers) {
  agent_core::ModelSelection selection;
  selection.model_id = "vision-model";
  std::optional<agent_run::HostVisionOverlay> overlay;
  EXPECT_EQ(overlay_cancelled_for_model(overlay, selection), nullptr);
  overlay = agent_run::HostVisionOverlay{"vision-model", util::CancellationToken{}, std::nullopt};
  EXPECT_EQ(overlay_cancelled_for_model(overlay, selection), nullptr);
  overlay->cancel.cancel();
  EXPECT_EQ(overlay_cancelled_for_model(overlay, selection), &*overlay);
  selection.model_id = "other";
  EXPECT_EQ(overlay_cancelled_for_model(overlay, selection), nullptr);
}

TEST(ModelChanged, MarkedOutsideTheInternationalEditionWhenProviderOrModelDiffer) {
  agent_core::ModelSelection run;
  run.provider_id = "p";
  run.model_id = "m";
  struct Case {
    bool intl;
    const char* provider;
    const char* model;
    bool changed;
  };
  const Case cases[] = {
      {true, "q", "n", false}, {false, "p", "m", false}, {false, "q", "m", true}, {false, "p", "n", true}};
  for (const auto& c : cases) {
    SampleState sample;
    agent_core::ModelSelection used = run;
    used.provider_id = c.provider;
    used.model_id = c.model;
    mark_model_changed(sample, c.intl, used, run);
    EXPECT_EQ(sample.model_changed, c.changed) << c.provider << "/" << c.model;
  }
}

}  // namespace sample_failure_test
}  // namespace hadrel::app::agent_loop
