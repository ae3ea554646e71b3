#include <gtest/gtest.h>

#include <hadrel_lib/agent/compaction/compaction_runtime.hpp>
#include <hadrel_lib/agent/loop/compact_view_application.hpp>

#include "../compaction/compaction_fixtures.hpp"

namespace hadrel::app::agent_loop {
namespace {

using agent_compaction::compaction_test::text_message;

agent_core::CompactView view_of(std::string first_kept, std::string summary = "summary", std::int64_t created = 1) {
  return {std::move(summary), std::move(first_kept), created, std::nullopt, std::nullopt, std::nullopt};
}

std::vector<repos::MessageRecord> history_of_three() {
  return {text_message("m1", "user", "one"), text_message("m2", "assistant", "two"), text_message("m3", "user", "three")};
}

repos::MessageRecord with_source(repos::MessageRecord message, std::string source) {
  message.source = std::move(source);
  return message;
}

TEST(CompactViewApplication, AppliesTheSummaryBeforeTheFirstKeptMessage) {
  auto history = history_of_three();
  std::optional<std::string> key;
  std::uint64_t counter = 0;
  const auto view = view_of("m2");
  apply_compact_view_to_history(history, key, &counter, &view);
  ASSERT_EQ(history.size(), 3U);
  EXPECT_EQ(history[0].source, std::optional<std::string>("compact_view"));
  EXPECT_EQ(history[1].id, "m2");
  EXPECT_EQ(history[2].id, "m3");
  EXPECT_EQ(key, agent_compaction::compact_view_fingerprint(view));
  EXPECT_EQ(counter, 1U);
}

TEST(CompactViewApplication, TheSameViewOnConsecutiveRequestsCountsOnce) {
  std::optional<std::string> key;
  std::uint64_t counter = 0;
  for (std::int64_t created : {1, 2, 3}) {
    // A rewrite with only a new time is the same view.
    auto history = history_of_three();
    const auto view = view_of("m2", "summary", created);
    apply_compact_view_to_history(history, key, &counter, &view);
    EXPECT_EQ(history.size(), 3U);
  }
  EXPECT_EQ(counter, 1U);
  auto history = history_of_three();
  const auto next = view_of("m3", "newer summary");
  apply_compact_view_to_history(history, key, &counter, &next);
  EXPECT_EQ(counter, 2U);
  EXPECT_EQ(history.size(), 2U);
}

TEST(CompactViewApplication, AViewThatDoesNotFitIsDroppedAndForgotten) {
  struct Case {
    const char* name;
    std::vector<repos::MessageRecord> history;
    std::optional<agent_core::CompactView> view;
  };
  const std::vector<Case> cases = {
      {"no view", history_of_three(), std::nullopt},
      {"empty history", {}, view_of("m2")},
      {"first kept message deleted", history_of_three(), view_of("gone")},
      {"empty first kept id", {text_message("", "user", "unsaved")}, view_of("")},
      {"first kept is a compaction message",
       {with_source(text_message("c1", "system", "old summary"), "llm_compact"), text_message("m2", "user", "two")},
       view_of("c1")},
      {"first kept is an earlier view",
       {with_source(text_message("c1", "system", "old view"), "compact_view"), text_message("m2", "user", "two")},
       view_of("c1")},
  };
  for (const Case& c : cases) {
    auto history = c.history;
    std::optional<std::string> key = "previous view";
    std::uint64_t counter = 7;
    apply_compact_view_to_history(history, key, &counter, c.view ? &*c.view : nullptr);
    EXPECT_EQ(history, c.history) << c.name;
    EXPECT_EQ(key, std::nullopt) << c.name;
    EXPECT_EQ(counter, 7U) << c.name;
  }
}

TEST(CompactViewApplication, AfterAnUnfitViewTheNextDifferentViewCountsAgain) {
  std::optional<std::string> key;
  std::uint64_t counter = 0;
  auto history = history_of_three();
  const auto first = view_of("m2");
  apply_compact_view_to_history(history, key, &counter, &first);
  // The first kept message is a compaction record here: not applied.
  std::vector<repos::MessageRecord> compacted = {with_source(text_message("c9", "system", "x"), "llm_compact"),
                                                 text_message("m3", "user", "three")};
  const auto unfit = view_of("c9", "other");
  apply_compact_view_to_history(compacted, key, &counter, &unfit);
  EXPECT_EQ(counter, 1U);
  EXPECT_FALSE(key);
  history = history_of_three();
  apply_compact_view_to_history(history, key, &counter, &first);
  EXPECT_EQ(counter, 2U);
}

TEST(CompactViewApplication, WithoutACounterTheViewStillAppliesAndKeysAreKept) {
  auto history = history_of_three();
  std::optional<std::string> key;
  const auto view = view_of("m3");
  apply_compact_view_to_history(history, key, nullptr, &view);
  ASSERT_EQ(history.size(), 2U);
  EXPECT_EQ(history[1].id, "m3");
  EXPECT_EQ(key, agent_compaction::compact_view_fingerprint(view));

  std::uint64_t at_max = std::numeric_limits<std::uint64_t>::max();
  auto again = history_of_three();
  std::optional<std::string> fresh_key;
  apply_compact_view_to_history(again, fresh_key, &at_max, &view);
  EXPECT_EQ(at_max, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace hadrel::app::agent_loop
