#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include <hadrel_lib/agent/compaction/tool_history_prune.hpp>
#include <hadrel_util/digest.hpp>

#include "compaction_fixtures.hpp"

namespace hadrel::app::agent_compaction {
namespace {

using namespace compaction_test;

TEST(PruneSwitches, ModesAreTrimmedAndCompareExactly) {
  struct Case {
    std::optional<std::string> value;
    TurnMaskMode mask;
    agent_core::ReclaimMode reclaim;
  };
  const std::vector<Case> cases{
      {std::nullopt, TurnMaskMode::off, agent_core::ReclaimMode::off},
      {" on ", TurnMaskMode::on, agent_core::ReclaimMode::on},
      {"ON", TurnMaskMode::off, agent_core::ReclaimMode::off},
      {"shadow", TurnMaskMode::shadow, agent_core::ReclaimMode::shadow},
      {"Shadow", TurnMaskMode::off, agent_core::ReclaimMode::off},
      {"archived", TurnMaskMode::archived, agent_core::ReclaimMode::off},
      {"archive", TurnMaskMode::off, agent_core::ReclaimMode::off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv mask("HADREL_TURN_BOUNDARY_MASK", c.value);
    ScopedEnv reclaim("HADREL_TOOL_HISTORY_RECLAIM", c.value);
    EXPECT_EQ(turn_mask_mode(), c.mask);
    EXPECT_EQ(reclaim_mode(), c.reclaim);
  }
}

class Pruning : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.data_root = root_.path;
    state_.session_id = "s1";
  }
  PruneResult prune(std::vector<repos::MessageRecord>& history, std::string_view text = "") {
    return tool_history_prune(state_, history, {text, "", ""});
  }
  std::string ledger_text() const {
    std::ifstream in(agent_core::prune_freeze_ledger_path(root_.path, "s1"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  ScratchRoot root_;
  CompactionState state_;
  ScopedEnv freeze_{"HADREL_PRUNE_FREEZE", std::nullopt};
};

TEST_F(Pruning, TheVerdictFollowsTheRatiosAndTheBaselineMargin) {
  struct Case {
    std::string name;
    std::uint64_t budget;
    double hard;
    std::uint64_t baseline;
    std::uint64_t tokens;
    PressureVerdict verdict;
  };
  const std::vector<Case> cases{
      {"8 % margin, at the margin", 100000, 0.8, 80000, 88000, PressureVerdict::none},
      {"8 % margin, above it", 100000, 0.8, 80000, 88002, PressureVerdict::hard},
      {"4096 floor, at the floor", 40000, 0.5, 30000, 34096, PressureVerdict::none},
      {"4096 floor, above it", 40000, 0.5, 30000, 34098, PressureVerdict::hard},
      {"no baseline", 40000, 0.5, 0, 20000, PressureVerdict::hard},
      {"soft", 100000, 0.93, 0, 86000, PressureVerdict::soft},
      {"below soft", 100000, 0.93, 0, 84000, PressureVerdict::none},
      {"unknown budget", 0, 0.93, 0, 84000, PressureVerdict::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.history_budget = c.budget;
    state_.hard_ratio = c.hard;
    state_.baseline_estimate = c.baseline;
    std::vector<repos::MessageRecord> history{text_message("m1", "user", text_of_tokens(c.tokens))};
    const auto result = prune(history);
    EXPECT_EQ(result.total, c.tokens);
    EXPECT_EQ(result.verdict, c.verdict);
  }
}

TEST_F(Pruning, TheForcedFlagGivesOneHardVerdictAndTheTotalCountsTheRequestTexts) {
  state_.forced = true;
  state_.calibration = 2.0;
  std::vector<repos::MessageRecord> empty;
  auto result = prune(empty, text_of_tokens(10));
  EXPECT_EQ(result.verdict, PressureVerdict::hard);
  EXPECT_TRUE(result.estimates.empty());
  EXPECT_EQ(result.total, 20U);
  EXPECT_FALSE(result.forced);  // no overflow-retry baseline is set
  EXPECT_FALSE(state_.forced);
  EXPECT_EQ(prune(empty).verdict, PressureVerdict::none);

  state_.forced = true;
  state_.baseline_generation = 0;
  EXPECT_TRUE(prune(empty).forced);
  // A calibration factor that is not a positive finite number counts as 1.
  state_.calibration = -3;
  EXPECT_EQ(prune(empty, text_of_tokens(10)).total, 10U);
}

// An old long result behind newer results that fill the protected 32000 tokens.
std::vector<repos::MessageRecord> history_with_old_result(std::string tool = "read_file") {
  return {text_message("u1", "user", "first"),
          call_message("a1", "c1", tool),
          result_message("r1", "c1", std::string(20000, 'x')),
          text_message("u2", "user", "second"),
          call_message("a2", "c2", "read_file"),
          result_message("r2", "c2", std::string(120000, 'y')),
          text_message("u3", "user", "third")};
}

TEST_F(Pruning, ANewReplacementIsFrozenAndRepeatedByteForByte) {
  state_.history_budget = 50000;
  auto history = history_with_old_result();
  const std::string original = history[2].content;
  prune(history);
  const std::string shown = history[2].content;
  ASSERT_NE(shown, original);
  ASSERT_EQ(state_.freeze.replacements.at("c1"), shown);
  const auto& identity = state_.freeze.identities.at("c1");
  EXPECT_EQ(identity.source_sha256, util::sha256_hex(original));
  EXPECT_EQ(identity.tool_name, "read_file");
  EXPECT_EQ(identity.message_id, "r1");
  EXPECT_FALSE(identity.original_bytes);
  const auto ledger = nlohmann::json::parse(ledger_text());
  EXPECT_EQ(ledger["replacements"]["c1"], shown);
  const auto written_at = state_.freeze.updated_at;

  // The next request sees the same text and nothing is written again.
  auto again = history_with_old_result();
  prune(again);
  EXPECT_EQ(again[2].content, shown);
  EXPECT_EQ(state_.freeze.updated_at, written_at);
  EXPECT_FALSE(state_.freeze.dirty);

  // A new run of the same session loads the ledger and shows the same text.
  CompactionState next;
  next.data_root = root_.path;
  next.session_id = "s1";
  next.history_budget = 50000;
  auto reloaded = history_with_old_result();
  tool_history_prune(next, reloaded, {"", "", ""});
  EXPECT_EQ(reloaded[2].content, shown);
}

TEST_F(Pruning, AFrozenReplacementIsDroppedWhenItsResultNoLongerMatches) {
  struct Case {
    std::string name;
    std::function<void(repos::MessageRecord& call, repos::MessageRecord& result)> change;
  };
  const std::vector<Case> cases{
      {"text edited", [](auto&, auto& r) { r.content += "!"; }},
      {"tool renamed", [](auto& a, auto&) { (*a.tool_calls)[0].name = "grep_files"; }},
      {"error flag changed", [](auto&, auto& r) { r.tool_is_error = std::nullopt; }},
      {"message id changed", [](auto&, auto& r) { r.id = "r9"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_text = "old result";
    state_.freeze = {};
    state_.freeze_loaded = true;
    state_.history_budget = 1000000;  // no pressure: only frozen entries apply
    state_.freeze.replacements["c1"] = "[frozen]";
    state_.freeze.identities["c1"] = {util::sha256_hex(old_text), std::nullopt, "read_file", false, "r1", std::nullopt};
    std::vector<repos::MessageRecord> kept{call_message("a1", "c1", "read_file"), result_message("r1", "c1", old_text)};
    auto history = kept;
    prune(history);
    EXPECT_EQ(history[1].content, "[frozen]");

    auto changed = kept;
    c.change(changed[0], changed[1]);
    const std::string sent = changed[1].content;
    prune(changed);
    EXPECT_EQ(changed[1].content, sent);
    EXPECT_FALSE(state_.freeze.replacements.contains("c1"));
  }
}

TEST_F(Pruning, AProtectedToolIsNeverFrozen) {
  state_.history_budget = 50000;
  auto history = history_with_old_result("ask_user");
  const std::string original = history[2].content;
  prune(history);
  EXPECT_EQ(history[2].content, original);
  EXPECT_TRUE(state_.freeze.replacements.empty());

  // Nor re-applied from an old ledger.
  state_.freeze.replacements["c1"] = "[frozen]";
  state_.freeze.identities["c1"] = {util::sha256_hex(original), std::nullopt, "ask_user", false, "r1", std::nullopt};
  auto again = history_with_old_result("ask_user");
  prune(again);
  EXPECT_EQ(again[2].content, original);
}

TEST_F(Pruning, FreezingOffLeavesTheLedgerAlone) {
  ScopedEnv off("HADREL_PRUNE_FREEZE", " Off ");
  state_.history_budget = 50000;
  auto history = history_with_old_result();
  prune(history);
  EXPECT_NE(history[2].content, std::string(20000, 'x'));  // still reclaimed for this request
  EXPECT_TRUE(state_.freeze.replacements.empty());
  EXPECT_FALSE(std::filesystem::exists(agent_core::prune_freeze_ledger_path(root_.path, "s1")));
}

}  // namespace
}  // namespace hadrel::app::agent_compaction
