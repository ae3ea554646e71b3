#include <gtest/gtest.h>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_lib/agent/compaction/compaction_runtime.hpp>

#include "../../run_event_recorder.hpp"
#include "compaction_fixtures.hpp"

namespace hadrel::app::agent_compaction {
namespace {

using namespace compaction_test;

agent_core::CompactView view_of(std::string first_kept, std::int64_t created = 1) {
  return {"summary", std::move(first_kept), created, std::nullopt, std::nullopt, std::nullopt};
}

std::vector<repos::MessageRecord> fresh_history() {
  return {text_message("m1", "user", "one"), text_message("m2", "assistant", "two"), text_message("m3", "user", "three")};
}

TEST(CompactionRuntime, TheFingerprintIgnoresTheCreationTime) {
  EXPECT_EQ(compact_view_fingerprint(view_of("m2", 1)), compact_view_fingerprint(view_of("m2", 99)));
  EXPECT_EQ(compact_view_fingerprint(view_of("m2")), R"(["summary","m2",null,null])");
  EXPECT_NE(compact_view_fingerprint(view_of("m2")), compact_view_fingerprint(view_of("m3")));
}

TEST(CompactionRuntime, AViewIsAdoptedOnceAndOnlyWhenItApplies) {
  std::vector<repos::MessageRecord> history = fresh_history();
  std::optional<std::string> applied;
  std::uint64_t generation = 4;
  EXPECT_FALSE(adopt_compact_view(history, applied, generation, fresh_history(), std::nullopt));

  // The first kept message is not in the fresh history: nothing changes.
  EXPECT_FALSE(adopt_compact_view(history, applied, generation, fresh_history(), view_of("gone")));
  EXPECT_EQ(history, fresh_history());
  EXPECT_FALSE(applied);
  EXPECT_EQ(generation, 4U);

  ASSERT_TRUE(adopt_compact_view(history, applied, generation, fresh_history(), view_of("m2")));
  EXPECT_EQ(generation, 5U);
  ASSERT_EQ(history.size(), 3U);
  EXPECT_EQ(history[0].source, std::optional<std::string>("compact_view"));
  EXPECT_EQ(history[1].id, "m2");

  // The same view rewritten with a new time is not applied again.
  EXPECT_FALSE(adopt_compact_view(history, applied, generation, fresh_history(), view_of("m2", 77)));
  EXPECT_EQ(generation, 5U);
}

TEST(CompactionRuntime, TheStoredViewStaysAppliedToEveryFreshHistory) {
  ScratchRoot root;
  CompactionState state;
  state.data_root = root.path;
  state.session_id = "s1";
  auto history = fresh_history();
  reload_compact_view(state, history);
  EXPECT_EQ(history, fresh_history());  // no view yet

  ASSERT_TRUE(agent_core::write_compact_view(root.path, "s1", view_of("m3")));
  reload_compact_view(state, history);
  ASSERT_EQ(history.size(), 2U);
  EXPECT_EQ(state.generation, 1U);
  auto again = fresh_history();
  reload_compact_view(state, again);
  EXPECT_EQ(again, history);
  EXPECT_EQ(state.generation, 1U);

  // A view that is gone is forgotten, so writing it again counts it again.
  std::filesystem::remove(agent_core::compact_view_path(root.path, "s1"));
  auto plain = fresh_history();
  reload_compact_view(state, plain);
  EXPECT_EQ(plain, fresh_history());
  EXPECT_FALSE(state.applied_fingerprint);
  ASSERT_TRUE(agent_core::write_compact_view(root.path, "s1", view_of("m3")));
  reload_compact_view(state, plain);
  EXPECT_EQ(state.generation, 2U);
}

TEST(CompactionRuntime, TheOverflowGateCountsAttemptsAndGenerations) {
  struct Case {
    std::uint32_t attempts;
    std::uint8_t used;
  };
  for (const auto& c : std::vector<Case>{{0, 0}, {1, 0}, {3, 2}, {300, 255}}) {
    CompactionState state;
    state.attempts = c.attempts;
    EXPECT_EQ(overflow_retry_gate(state, util::CancellationToken{}).attempts_used, c.used) << c.attempts;
  }
  CompactionState state;
  state.generation = 3;
  state.attempts = 1;
  EXPECT_TRUE(overflow_retry_gate(state, util::CancellationToken{}).exhausted());  // no baseline: nothing advanced
  state.baseline_generation = 2;
  const auto gate = overflow_retry_gate(state, util::CancellationToken{});
  EXPECT_EQ(gate.baseline, 2U);
  EXPECT_EQ(gate.current, 3U);
  EXPECT_EQ(gate.attempt_limit, 2U);
  EXPECT_FALSE(gate.exhausted());
  util::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_TRUE(overflow_retry_gate(state, cancelled).exhausted());
}

TEST(CompactionRuntime, TheCompactEventLeavesOutAbsentCounts) {
  run_event_recorder::RecordingRunEventSink sink;
  emit_context_compact(&sink, "r1", "s1", "compact_r1_1", "started", "hard");
  emit_context_compact(&sink, "r1", "s1", "compact_r1_1", "finished", "heuristic", {100, 40, 60, 7, 6000, false});
  const auto events = sink.json();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0], (nlohmann::json{{"type", "context_compact"}, {"runId", "r1"}, {"sessionId", "s1"},
                                       {"compactId", "compact_r1_1"}, {"status", "started"}, {"kind", "hard"}}));
  EXPECT_EQ(events[1]["tokensSaved"], 60);
  EXPECT_EQ(events[1]["messagesCompacted"], 7);
  EXPECT_EQ(events[1]["reductionBps"], 6000);
  EXPECT_EQ(events[1]["referenceGainPassed"], false);
}

}  // namespace
}  // namespace hadrel::app::agent_compaction
