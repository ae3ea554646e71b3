#include <hadrel_repos/subagent_runs.hpp>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace subagent_runs_test {

class SubagentRuns : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    for (const char* sid : {"s1", "s2"}) {
      ASSERT_TRUE(conn().execute_with("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?, 't', 1, 1)",
                                      std::string_view(sid)));
    }
  }
  void insert(std::string_view id, std::string_view parent, std::string_view root = "",
              std::string_view session = "s1") {
    ASSERT_TRUE(insert_subagent_run(conn(), id, parent, root, session, "worker", "Do the thing. Then more.",
                                    std::nullopt, "/w", std::nullopt, 2));
  }
  std::int64_t event_count(std::string_view run_id) {
    auto row = conn().query_row("SELECT COUNT(*) FROM subagent_events WHERE sub_run_id = ?", *db::db_params(run_id));
    return (*row)->get_i64(0).value();
  }
  std::string status_of(std::string_view id) { return get_subagent_run(conn(), id).value()->status; }
};

TEST_F(SubagentRuns, DisplayNames) {
  struct Case {
    std::optional<std::string_view> name;
    std::string_view task;
    std::string_view expected;
  };
  const std::string long_name(60, 'n');
  const Case cases[] = {
      {std::nullopt, "  Fix   the\tbug. Then test.", "Fix the bug"},
      {std::nullopt, "。\n 调查 问题！其余", "调查 问题"},
      {std::nullopt, " \t\n ", "Subagent"},
      {std::string_view("  my\x01name "), "task", "my name"},
      {std::string_view("   "), "Read files", "Read files"},
      {std::string_view(long_name), "t", std::string_view(long_name).substr(0, 48)},
      {std::nullopt, "...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_subagent_display_name(c.name, c.task), c.expected) << c.task;
  // Cut by characters, not bytes.
  const std::string wide = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "字";
    return s;
  }();
  EXPECT_EQ(derive_subagent_display_name(std::nullopt, wide).size(), 48u * 3);
}

TEST_F(SubagentRuns, InsertAndRead) {
  ASSERT_TRUE(insert_subagent_run(conn(), "a", "top", "", "s1", "worker", std::string(20000, 'x'), std::nullopt, "",
                                  std::string_view("T1"), 0));
  auto run = get_subagent_run(conn(), "a");
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->root_run_id, "top");
  EXPECT_EQ((*run)->depth, 1u);
  EXPECT_EQ((*run)->status, "running");
  EXPECT_EQ((*run)->task.size(), kSubagentTaskMaxChars);
  EXPECT_EQ((*run)->bound_task_id, std::optional<std::string>("T1"));
  EXPECT_FALSE((*run)->finished_at);
  EXPECT_EQ(get_subagent_run(conn(), "zz").value(), std::nullopt);
}

TEST_F(SubagentRuns, DecodingFallbacks) {
  insert("a", "p", "r");
  ASSERT_TRUE(conn().execute("UPDATE subagent_runs SET root_run_id = NULL, display_name = NULL WHERE id = 'a'"));
  auto run = get_subagent_run(conn(), "a").value();
  EXPECT_EQ(run->root_run_id, "p");
  EXPECT_EQ(run->display_name, "Do the thing");
  ASSERT_TRUE(conn().execute("UPDATE subagent_runs SET depth = -3 WHERE id = 'a'"));
  EXPECT_EQ(get_subagent_run(conn(), "a").value()->depth, 0u);
  ASSERT_TRUE(conn().execute("UPDATE subagent_runs SET depth = 'deep' WHERE id = 'a'"));
  EXPECT_EQ(get_subagent_run(conn(), "a").value()->depth, 1u);
}

TEST_F(SubagentRuns, FinishOnlyLiveRuns) {
  insert("a", "top");
  EXPECT_TRUE(kill_subagent_tree(conn(), "s1", "a"));
  auto finished = finish_subagent_run(conn(), "a", "completed", std::string_view("p"), std::nullopt, std::nullopt);
  ASSERT_TRUE(finished);
  EXPECT_FALSE(*finished);
  auto run = get_subagent_run(conn(), "a").value();
  EXPECT_EQ(run->status, "cancelled");
  EXPECT_EQ(run->error, std::optional<std::string>("user_killed"));

  insert("b", "top");
  EXPECT_TRUE(finish_subagent_run(conn(), "b", "completed", std::string_view("prev"), std::string_view("k"),
                                  std::nullopt)
                  .value());
  auto b = get_subagent_run(conn(), "b").value();
  EXPECT_EQ(b->status, "completed");
  EXPECT_EQ(b->report_preview, std::optional<std::string>("prev"));
  EXPECT_EQ(b->delivery_key, std::optional<std::string>("k"));
  EXPECT_TRUE(b->finished_at);
  EXPECT_FALSE(finish_subagent_run(conn(), "b", "failed", std::nullopt, std::nullopt, std::nullopt).value());
}

TEST_F(SubagentRuns, EventsForCancelledRunsAndKinds) {
  insert("a", "top");
  ASSERT_TRUE(append_subagent_event(conn(), "s1", "a", "other", "x", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt));
  ASSERT_TRUE(append_subagent_event(conn(), "s2", "a", "assistant", "x", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt));
  ASSERT_TRUE(record_subagent_status_event(conn(), "s1", "a", "weird", "x"));
  EXPECT_EQ(event_count("a"), 0);
  ASSERT_TRUE(append_subagent_event(conn(), "s1", "a", "tool_call", "x", std::string(200, 't'), std::string_view("c"),
                                    true, std::nullopt));
  EXPECT_EQ(event_count("a"), 1);
  ASSERT_TRUE(cancel_subagent_runs_of_root(conn(), "top"));
  ASSERT_TRUE(append_subagent_event(conn(), "s1", "a", "assistant", "x", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt));
  ASSERT_TRUE(record_subagent_status_event(conn(), "s1", "a", "completed", "late"));
  EXPECT_EQ(event_count("a"), 1);
  ASSERT_TRUE(record_subagent_status_event(conn(), "s1", "a", "cancelled", "stopped"));
  EXPECT_EQ(event_count("a"), 2);
  auto detail = get_subagent_run_detail(conn(), "s1", "a").value();
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->events.size(), 2u);
  EXPECT_EQ(detail->events[0].tool_name->size(), kSubagentEventFieldMaxChars);
  EXPECT_EQ(detail->events[0].is_error, std::optional<bool>(true));
  EXPECT_EQ(detail->events[1].status_code, std::optional<std::string>("cancelled"));
  EXPECT_EQ(detail->events[1].is_error, std::nullopt);
}

TEST_F(SubagentRuns, KeepsNewest200Events) {
  insert("a", "top");
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(append_subagent_event(conn(), "s1", "a", "assistant", fmt::format("e{}", i), std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt));
  }
  EXPECT_EQ(event_count("a"), 200);
  auto detail = get_subagent_run_detail(conn(), "s1", "a").value();
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->events.size(), 200u);
  EXPECT_EQ(detail->events.front().summary, "e50");
  EXPECT_TRUE(detail->truncated);
  EXPECT_TRUE(detail->has_events);
}

TEST_F(SubagentRuns, DetailReportSources) {
  insert("a", "top");
  ASSERT_TRUE(set_subagent_report_text(conn(), "a", std::string(200000, 'r')));
  auto a = get_subagent_run_detail(conn(), "s1", "a").value();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->report_source, "report");
  EXPECT_EQ(a->report->size(), kSubagentReportMaxChars);
  EXPECT_TRUE(a->truncated);
  EXPECT_FALSE(a->has_events);

  insert("b", "top");
  ASSERT_TRUE(finish_subagent_run(conn(), "b", "completed", std::string_view("short"), std::nullopt, std::nullopt));
  auto b = get_subagent_run_detail(conn(), "s1", "b").value();
  EXPECT_EQ(b->report_source, "preview");
  EXPECT_EQ(b->report, std::optional<std::string>("short"));
  EXPECT_TRUE(b->truncated);

  insert("c", "top");
  ASSERT_TRUE(set_subagent_report_text(conn(), "c", "full"));
  auto c = get_subagent_run_detail(conn(), "s1", "c").value();
  EXPECT_EQ(c->report, std::optional<std::string>("full"));
  EXPECT_FALSE(c->truncated);

  insert("d", "top");
  auto d = get_subagent_run_detail(conn(), "s1", "d").value();
  EXPECT_EQ(d->report_source, "none");
  EXPECT_FALSE(d->report);
  EXPECT_FALSE(d->truncated);

  EXPECT_EQ(get_subagent_run_detail(conn(), "s2", "d").value(), std::nullopt);
  EXPECT_EQ(get_subagent_run_detail(conn(), "s1", "zz").value(), std::nullopt);

  // No report text is stored for a cancelled run.
  ASSERT_TRUE(kill_subagent_tree(conn(), "s1", "d"));
  ASSERT_TRUE(set_subagent_report_text(conn(), "d", "late"));
  EXPECT_EQ(get_subagent_run_detail(conn(), "s1", "d").value()->report_source, "none");
}

TEST_F(SubagentRuns, ListsNewestFirst) {
  insert("a", "top");
  insert("b", "top");
  insert("c", "top", "", "s2");
  ASSERT_TRUE(conn().execute("UPDATE subagent_runs SET created_at = 5 WHERE id = 'a'"));
  ASSERT_TRUE(conn().execute("UPDATE subagent_runs SET created_at = 9 WHERE id = 'b'"));
  ASSERT_TRUE(finish_subagent_run(conn(), "b", "failed", std::nullopt, std::nullopt, std::string_view("boom")));
  auto all = list_subagent_runs(conn(), "s1", false);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "b");
  auto active = list_subagent_runs(conn(), "s1", true);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].id, "a");
  // One undecodable row fails the whole list.
  ASSERT_TRUE(conn().execute("UPDATE subagent_runs SET updated_at = 'abc' WHERE id = 'a'"));
  EXPECT_FALSE(list_subagent_runs(conn(), "s1", false));
}

TEST_F(SubagentRuns, CancelByRoot) {
  insert("a", "top");            // root stored as top
  insert("b", "a", "top");       // nested under a, same root
  insert("c", "top");
  insert("d", "other");
  insert("e", "top", "", "s2");  // other session, still cancelled
  ASSERT_TRUE(conn().execute("UPDATE subagent_runs SET root_run_id = NULL WHERE id = 'c'"));
  ASSERT_TRUE(finish_subagent_run(conn(), "a", "completed", std::nullopt, std::nullopt, std::nullopt));
  auto n = cancel_subagent_runs_of_root(conn(), "top");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(status_of("a"), "completed");
  EXPECT_EQ(get_subagent_run(conn(), "b").value()->error, std::optional<std::string>("parent_cancelled"));
  EXPECT_EQ(status_of("c"), "cancelled");
  EXPECT_EQ(status_of("d"), "running");
}

TEST_F(SubagentRuns, KillWalksThroughFinishedRuns) {
  insert("a", "top");
  insert("b", "a");
  insert("c", "b");
  insert("d", "c");
  insert("x", "top");
  ASSERT_TRUE(finish_subagent_run(conn(), "b", "completed", std::nullopt, std::nullopt, std::nullopt));
  auto n = kill_subagent_tree(conn(), "s1", "a");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(status_of("b"), "completed");
  EXPECT_EQ(status_of("d"), "cancelled");
  EXPECT_EQ(status_of("x"), "running");
  EXPECT_EQ(kill_subagent_tree(conn(), "s2", "x").value(), 0u);
  EXPECT_EQ(kill_subagent_tree(conn(), "s1", "a").value(), 0u);
}

}  // namespace subagent_runs_test
}  // namespace hadrel::repos
