#include <hadrel_agent_runtime/message_queue.hpp>

#include <gtest/gtest.h>

#include <hadrel_agent_runtime/running_runs.hpp>
#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_repos/agent_runs.hpp>

#include "../../hadrel-repos/tests/repos_test_store.hpp"

namespace hadrel::agent_runtime {
namespace message_queue_test {

using types::RunInputMode;

class RunInputQueue : public repos::repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    if (HasFatalFailure()) return;
    for (const char* session : {"s1", "s2"}) {
      ASSERT_TRUE(conn().execute_with("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?, 't', 1, 1)",
                                      session));
    }
    add_run("r1", "s1", repos::RunStatus::running);
    add_run("r-other", "s1", repos::RunStatus::running);
    add_run("r-done", "s1", repos::RunStatus::succeeded);
  }
  void add_run(const char* run, const char* session, repos::RunStatus status) {
    ASSERT_TRUE(repos::insert_agent_run(conn(), repos::NewAgentRun{.run_id = run, .session_id = session, .mode = "w"},
                                        "{}", 1));
    ASSERT_TRUE(repos::set_agent_run_status(conn(), run, repos::RunStatus::running, nlohmann::json::object()));
    if (status != repos::RunStatus::running) {
      ASSERT_TRUE(repos::set_agent_run_status(conn(), run, status, nlohmann::json::object()));
    }
  }
  RunInputQueueItem add(std::string id, std::optional<std::string> mode = std::nullopt,
                        std::optional<std::string> run = std::nullopt, std::string session = "s1") {
    auto added = add_run_input(conn(), NewRunInput{std::move(id), std::move(session), std::move(run), std::move(mode),
                                                   "text"});
    EXPECT_TRUE(added) << (added ? "" : added.error());
    return added ? *added : RunInputQueueItem{};
  }
  std::vector<std::string> ids(const std::string& session = "s1") {
    auto items = load_run_input_queue(conn(), session);
    EXPECT_TRUE(items);
    std::vector<std::string> out;
    for (const auto& item : items ? *items : std::vector<RunInputQueueItem>{}) out.push_back(item.id);
    return out;
  }
};

TEST(RunInputMode, ParsesTheModeWords) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<RunInputMode> mode;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, RunInputMode::follow_up},
                                         {"steer", RunInputMode::steer},
                                         {" followUp ", RunInputMode::follow_up},
                                         {"Follow-Up", RunInputMode::follow_up},
                                         {"FOLLOWUP", RunInputMode::follow_up},
                                         {"next", RunInputMode::next_turn},
                                         {"NextTurn", RunInputMode::next_turn},
                                         {"next_turn", RunInputMode::next_turn},
                                         {"STEER", RunInputMode::steer},
                                         {"  ", std::nullopt},
                                         {"later", std::nullopt}}) {
    auto parsed = parse_run_input_mode(c.text);
    if (c.mode) {
      ASSERT_TRUE(parsed) << *c.text;
      EXPECT_EQ(*parsed, *c.mode);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), "unsupported run input mode: " + std::string(*c.text));
    }
  }
}

TEST_F(RunInputQueue, AddsRowsInOrderAndChecksTheNamedRun) {
  const auto first = add("a");
  const auto second = add("b", "steer", "r1");
  EXPECT_EQ(first.position, 1024);
  EXPECT_EQ(second.position, 2048);
  EXPECT_EQ(first.mode, RunInputMode::follow_up);
  EXPECT_FALSE(first.run_id);
  EXPECT_EQ(second.run_id, "r1");
  EXPECT_EQ(first.revision, 1);
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));

  struct Case {
    NewRunInput input;
    std::string_view error;
  };
  const std::vector<Case> refused = {
      {{"x", "s1", std::nullopt, std::nullopt, "  "}, kRunInputEmpty},
      {{"x", "s2", "r1", std::nullopt, "t"}, kRunInputRunOfOtherSession},
      {{"x", "s1", "r-done", std::nullopt, "t"}, kRunInputRunEnded},
      {{"x", "s1", "r-unknown", std::nullopt, "t"}, kRunInputRunNotStarted},
  };
  for (const auto& c : refused) {
    auto added = add_run_input(conn(), c.input);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), c.error);
  }
  auto bad_mode = add_run_input(conn(), NewRunInput{"x", "s1", std::nullopt, "soon", "t"});
  ASSERT_FALSE(bad_mode);
  EXPECT_EQ(bad_mode.error(), "unsupported run input mode: soon");

  // A run that has no row yet but is running in this process takes input.
  RunningRunHold starting("r-new", "s1");
  add("c", "steer", "r-new");
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(RunInputQueue, FindingARowChecksItsRevisionAndWhetherItWasHandedOver) {
  add("a");
  EXPECT_EQ(find_run_input_item(conn(), "s1", "nope", 1).error(), kRunInputNotFound);
  EXPECT_EQ(find_run_input_item(conn(), "s1", "a", 2).error(), kRunInputRevisionConflict);
  auto found = find_run_input_item(conn(), "s1", "a", 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->items[found->index].id, "a");
  ASSERT_TRUE(steer_run_input_now(conn(), "s1", "a", 1, "r1"));
  EXPECT_EQ(find_run_input_item(conn(), "s1", "a", 2).error(), kRunInputAlreadyDispatched);
}

TEST_F(RunInputQueue, SteerNowPutsTheLatestPromotedRowFirst) {
  add("a");
  add("b");
  add("c", std::nullopt, "r-other");

  auto stale = steer_run_input_now(conn(), "s1", "b", 7, "r1");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), kRunInputRevisionConflict);
  EXPECT_EQ(steer_run_input_now(conn(), "s1", "c", 1, "r1").error(), kRunInputItemOfOtherRun);
  EXPECT_EQ(steer_run_input_now(conn(), "s1", "a", 1, " ").error(), kRunInputNoRun);

  auto first = steer_run_input_now(conn(), "s1", "a", 1, "r1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->run_id, "r1");  // an unbound row is bound to the run
  EXPECT_EQ(first->mode, RunInputMode::steer);
  EXPECT_EQ(first->priority, 100);
  EXPECT_EQ(first->position, -1024);
  EXPECT_EQ(first->revision, 2);
  auto second = steer_run_input_now(conn(), "s1", "b", 1, "r1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->position, -2048);
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(RunInputQueue, EditingChangesTextAndModeAtTheExpectedRevision) {
  add("a");
  auto edited = edit_run_input(conn(), "s1", "a", 1, "new text", "next");
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(edited->text, "new text");
  EXPECT_EQ(edited->mode, RunInputMode::next_turn);
  EXPECT_EQ(edited->revision, 2);
  EXPECT_EQ(edit_run_input(conn(), "s1", "a", 1, "again", std::nullopt).error(), kRunInputRevisionConflict);
  EXPECT_EQ(edit_run_input(conn(), "s1", "a", 2, " ", std::nullopt).error(), kRunInputEmpty);
}

TEST_F(RunInputQueue, ReorderingRenumbersTheWholeQueue) {
  add("a");
  add("b");
  add("c");
  EXPECT_EQ(reorder_run_input(conn(), "s1", "c", 1, std::nullopt, std::nullopt).error(), kRunInputOneReference);
  EXPECT_EQ(reorder_run_input(conn(), "s1", "c", 1, "a", "b").error(), kRunInputOneReference);
  EXPECT_EQ(reorder_run_input(conn(), "s1", "c", 1, "gone", std::nullopt).error(), kRunInputReferenceMoved);

  auto moved = reorder_run_input(conn(), "s1", "c", 1, "a", std::nullopt);
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_EQ(moved->size(), 3u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ((*moved)[0].position, 1024);
  EXPECT_EQ((*moved)[0].revision, 2);
  EXPECT_EQ((*moved)[1].position, 2048);
  EXPECT_EQ((*moved)[1].revision, 1);

  ASSERT_TRUE(reorder_run_input(conn(), "s1", "a", 1, std::nullopt, "b"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(reorder_run_input(conn(), "s1", "a", 1, "c", std::nullopt).error(), kRunInputRevisionConflict);
}

TEST_F(RunInputQueue, InjectionTakesRowsOfItsModeForItsRun) {
  add("s-a", "steer");
  add("s-b", "steer", "r1");
  add("s-other", "steer", "r-other");
  add("f-a", "followUp");
  add("n-a", "nextTurn", "r-other");
  add("n-b", "nextTurn");

  auto steer = has_waiting_steer_input(conn(), "s1");
  ASSERT_TRUE(steer);
  EXPECT_TRUE(*steer);
  auto one = take_run_inputs(conn(), "s1", "r1", RunInputMode::steer, false);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].id, "s-a");
  auto rest = take_run_inputs(conn(), "s1", "r1", RunInputMode::steer, true);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].id, "s-b");
  auto next_turn = take_run_inputs(conn(), "s1", "r1", RunInputMode::next_turn, false);
  ASSERT_TRUE(next_turn);
  EXPECT_EQ(next_turn->size(), 2u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"s-other", "f-a"}));
}

TEST_F(RunInputQueue, TheOrphanSweepKeepsNextTurnRowsAndRunsStillHere) {
  add("live", "steer", "r1");
  add("keep-next", "nextTurn", "r1");
  add("orphan", "followUp", "r1");
  add("unbound");
  ASSERT_TRUE(repos::set_agent_run_status(conn(), "r1", repos::RunStatus::failed, nlohmann::json::object()));
  {
    RunningRunHold still_here("r1", "s1");
    auto kept = sweep_orphaned_run_inputs(conn());
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->empty());
  }
  auto swept = sweep_orphaned_run_inputs(conn());
  ASSERT_TRUE(swept);
  std::ranges::sort(*swept, {}, &OrphanedRunInput::id);
  EXPECT_EQ(*swept, (std::vector<OrphanedRunInput>{{"live", "s1", "r1"}, {"orphan", "s1", "r1"}}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"keep-next", "unbound"}));
}

TEST_F(RunInputQueue, TheSnapshotFollowsTheQueueAndDropsAnEmptySession) {
  EXPECT_FALSE(run_input_queue_snapshot("s1"));
  add("a");
  ASSERT_TRUE(refresh_run_input_queue_snapshot(conn(), "s1"));
  auto snapshot = run_input_queue_snapshot("s1");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->size(), 1u);
  auto deleted = delete_run_input_item(conn(), "a");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1u);
  ASSERT_TRUE(refresh_run_input_queue_snapshot(conn(), "s1"));
  EXPECT_FALSE(run_input_queue_snapshot("s1"));
}

TEST_F(RunInputQueue, StoredModesOfOtherWritersAreRead) {
  for (auto [id, mode] : {std::pair{"x1", "NEXT"}, std::pair{"x2", "follow_up"}, std::pair{"x3", "next"}}) {
    ASSERT_TRUE(conn().execute_with(
        "INSERT INTO run_input_queue (id, session_id, mode, text, created_at) VALUES (?, 's2', ?, 't', 1)", id, mode));
  }
  auto items = load_run_input_queue(conn(), "s2");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].mode, RunInputMode::steer);
  EXPECT_EQ((*items)[1].mode, RunInputMode::follow_up);
  EXPECT_EQ((*items)[2].mode, RunInputMode::next_turn);
  EXPECT_FALSE((*items)[0].run_id);
  EXPECT_EQ(clear_run_input_queue(conn(), "s2").value_or(0), 3u);
  EXPECT_EQ(queue_order_conflict_error(), "RUN_INPUT_QUEUE_CONFLICT: 排队顺序已发生变化，请重试");
}

}  // namespace message_queue_test
}  // namespace hadrel::agent_runtime
