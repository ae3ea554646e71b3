#include <hadrel_repos/agent_task_tree.hpp>

#include <hadrel_util/clock.hpp>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace agent_task_tree_test {

class AgentTaskTree : public repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    for (const char* sid : {"s1", "s2"}) {
      ASSERT_TRUE(conn().execute_with("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?, 't', 1, 1)",
                                      std::string_view(sid)));
    }
  }
  void insert_raw(std::string_view id, std::optional<std::string_view> parent, std::string_view status,
                  std::int64_t created_at = 1, std::optional<std::int64_t> ended_at = std::nullopt) {
    ASSERT_TRUE(conn().execute_with("INSERT INTO agent_tasks (session_id, id, parent_id, status, summary, "
                                    "created_at, last_event_at, ended_at) VALUES ('s1', ?, ?, ?, 'x', ?, ?, ?)",
                                    id, parent, status, created_at, created_at, ended_at));
  }
  std::int64_t event_count(std::string_view task_id) {
    auto row = conn().query_row("SELECT COUNT(*) FROM agent_task_events WHERE session_id = 's1' AND task_id = ?",
                                *db::db_params(task_id));
    return (*row)->get_i64(0).value();
  }
  std::vector<std::string> list_ids(bool include_finished) {
    auto list = list_session_agent_tasks(conn(), "s1", include_finished);
    EXPECT_TRUE(list);
    std::vector<std::string> ids;
    for (const auto& t : *list) ids.push_back(t.id);
    return ids;
  }
};

TEST_F(AgentTaskTree, AllocatesRootAndChildIds) {
  auto t1 = create_agent_task(conn(), "s1", std::nullopt, "first");
  ASSERT_TRUE(t1) << t1.error().text();
  EXPECT_EQ(t1->id, "T1");
  EXPECT_EQ(t1->status, "open");
  EXPECT_FALSE(t1->owner);
  EXPECT_EQ(t1->created_at, t1->last_event_at);
  EXPECT_EQ(get_agent_task(conn(), "s1", "T1").value(), *t1);
  EXPECT_EQ(event_count("T1"), 1);

  insert_raw("T2", std::nullopt, "open");
  insert_raw("T9", std::nullopt, "done");
  insert_raw("Tx", std::nullopt, "open");
  auto t10 = create_agent_task(conn(), "s1", std::nullopt, "tenth");
  ASSERT_TRUE(t10);
  EXPECT_EQ(t10->id, "T10");
  auto child = create_agent_task(conn(), "s1", std::string_view("T10"), "child");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->id, "T10.1");
  EXPECT_EQ(child->parent_id, std::optional<std::string>("T10"));

  // A hand-made non-numeric sibling does not count; a finished parent can get children.
  insert_raw("T9.x", std::string_view("T9"), "open");
  insert_raw("T9.+4", std::string_view("T9"), "open");
  auto under_done = create_agent_task(conn(), "s1", std::string_view("T9"), "c");
  ASSERT_TRUE(under_done);
  EXPECT_EQ(under_done->id, "T9.5");

  // The first task of another session starts again at T1.
  EXPECT_EQ(create_agent_task(conn(), "s2", std::nullopt, "other")->id, "T1");
}

TEST_F(AgentTaskTree, MissingParentFailsAndWritesNothing) {
  auto r = create_agent_task(conn(), "s1", std::string_view("T7"), "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), db::DbErrorKind::InvalidParameter);
  EXPECT_EQ(r.error().text(), "invalid parameter: 父任务 T7 不存在");
  EXPECT_TRUE(list_ids(true).empty());
}

TEST_F(AgentTaskTree, ListsInTreeOrder) {
  for (const char* id : {"T2", "T1.10", "T1", "T1.2"}) insert_raw(id, std::nullopt, "open");
  EXPECT_EQ(list_ids(false), (std::vector<std::string>{"T1", "T1.2", "T1.10", "T2"}));
}

TEST_F(AgentTaskTree, SortKeys) {
  struct Case {
    std::string_view id;
    std::vector<std::uint64_t> key;
  };
  const Case cases[] = {
      {"T1", {1}},       {"T1.2.3", {1, 2, 3}}, {"TT4", {4}},          {"T1.x.2", {1, 2}},
      {"T+5", {5}},      {"T", {}},             {"T99999999999999999999", {}}, {"T3.-1", {3}},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_task_sort_key(c.id), c.key) << c.id;
}

TEST_F(AgentTaskTree, ListingWindowForFinishedTasks) {
  const std::int64_t now = util::now_unix_ms();
  insert_raw("T1", std::nullopt, "open");
  insert_raw("T2", std::nullopt, "done", 1, now - 1000);
  insert_raw("T3", std::nullopt, "abandoned", 1, now - kAgentTaskRetentionMs - 60000);
  insert_raw("T4", std::nullopt, "done", 1, std::nullopt);
  EXPECT_EQ(list_ids(false), (std::vector<std::string>{"T1"}));
  EXPECT_EQ(list_ids(true), (std::vector<std::string>{"T1", "T2", "T4"}));
}

TEST_F(AgentTaskTree, StatusTransitionTable) {
  struct Case {
    std::string_view from;
    std::string_view op;
    std::optional<std::string_view> to;  // none: refused as not allowed
  };
  const Case cases[] = {
      {"open", "start", "in_progress"},    {"in_progress", "start", "in_progress"}, {"blocked", "start", {}},
      {"open", "block", "blocked"},        {"in_progress", "block", "blocked"},     {"blocked", "block", {}},
      {"blocked", "unblock", "open"},      {"open", "unblock", {}},                 {"in_progress", "unblock", {}},
      {"open", "done", "done"},            {"blocked", "done", "done"},             {"in_progress", "abandon", "abandoned"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("T{}", ++n);
    insert_raw(id, std::nullopt, c.from);
    auto r = change_agent_task_status(conn(), "s1", id, c.op, std::nullopt, std::nullopt);
    if (c.to) {
      ASSERT_TRUE(r) << c.from << " " << c.op << ": " << r.error().text();
      EXPECT_EQ(r->status, *c.to);
      EXPECT_EQ(event_count(id), 1);
      ASSERT_TRUE(conn().execute("UPDATE agent_tasks SET status = 'open' WHERE status = 'in_progress'"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail(), fmt::format("任务 {} 当前状态 {} 不允许操作 {}", id, c.from, c.op));
      EXPECT_EQ(get_agent_task(conn(), "s1", id).value()->status, c.from);
      EXPECT_EQ(event_count(id), 0);
    }
  }
}

TEST_F(AgentTaskTree, ErrorsOfStatusChange) {
  insert_raw("T1", std::nullopt, "done");
  insert_raw("T2", std::nullopt, "open");
  struct Case {
    std::string_view id;
    std::string_view op;
    std::string_view message;
  };
  const Case cases[] = {
      {"T1", "start", "任务 T1 已终止（done），不可复活；如需重做请创建新任务"},
      {"T1", "bogus", "任务 T1 已终止（done），不可复活；如需重做请创建新任务"},
      {"T2", "Start", "未知任务操作 Start"},
      {"T3", "start", "任务 T3 不存在"},
  };
  for (const auto& c : cases) {
    auto r = change_agent_task_status(conn(), "s1", c.id, c.op, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), db::DbErrorKind::InvalidParameter);
    EXPECT_EQ(r.error().detail(), c.message);
  }
}

TEST_F(AgentTaskTree, OnlyOneTaskInProgress) {
  ASSERT_TRUE(create_agent_task(conn(), "s1", std::nullopt, "a"));
  ASSERT_TRUE(create_agent_task(conn(), "s1", std::nullopt, "b"));
  ASSERT_TRUE(change_agent_task_status(conn(), "s1", "T1", "start", std::nullopt, std::nullopt));
  auto blocked = change_agent_task_status(conn(), "s1", "T2", "start", std::nullopt, std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().detail(), "任务 T1 仍在进行中；请先将其 done/block/abandon，再启动 T2");
  EXPECT_EQ(event_count("T2"), 1);
  EXPECT_EQ(find_other_in_progress_task(conn(), "s1", "T2").value(), "T1");
  EXPECT_EQ(find_other_in_progress_task(conn(), "s1", "T1").error().kind(), db::DbErrorKind::NotFound);
  ASSERT_TRUE(change_agent_task_status(conn(), "s1", "T1", "done", std::nullopt, std::nullopt));
  EXPECT_TRUE(change_agent_task_status(conn(), "s1", "T2", "start", std::nullopt, std::nullopt));
}

TEST_F(AgentTaskTree, DoneStampsEndAndCleanupOwnerRules) {
  ASSERT_TRUE(create_agent_task(conn(), "s1", std::nullopt, "a"));
  auto started =
      change_agent_task_status(conn(), "s1", "T1", "start", std::string_view("go"), std::string_view("sub-1"));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->owner, std::optional<std::string>("sub-1"));
  auto blocked = change_agent_task_status(conn(), "s1", "T1", "block", std::nullopt, std::nullopt);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->owner, std::optional<std::string>("sub-1"));
  EXPECT_FALSE(blocked->ended_at);
  auto done = change_agent_task_status(conn(), "s1", "T1", "done", std::string_view("ok"), std::string_view("me"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->owner, std::optional<std::string>("me"));
  ASSERT_TRUE(done->ended_at);
  EXPECT_EQ(done->last_event_at, *done->ended_at);
  auto cleanup = conn().query_row("SELECT cleanup_after FROM agent_tasks WHERE id = 'T1'");
  EXPECT_EQ((*cleanup)->get_i64(0).value(), *done->ended_at + kAgentTaskRetentionMs);
  auto notes = conn().query_rows("SELECT kind, summary FROM agent_task_events WHERE task_id = 'T1' ORDER BY id");
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 4u);
  EXPECT_EQ((*notes)[1].get_string(0).value(), "started");
  EXPECT_EQ((*notes)[1].get_opt_string(1).value(), std::optional<std::string>("go"));
  EXPECT_EQ((*notes)[2].get_opt_string(1).value(), std::nullopt);
  EXPECT_EQ((*notes)[3].get_string(0).value(), "done");
}

TEST_F(AgentTaskTree, Rename) {
  insert_raw("T1", std::nullopt, "done");
  auto renamed = rename_agent_task(conn(), "s1", "T1", "new");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->summary, "new");
  EXPECT_EQ(renamed->status, "done");
  EXPECT_EQ(event_count("T1"), 1);
  auto missing = rename_agent_task(conn(), "s1", "T5", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), "任务 T5 不存在");
  EXPECT_EQ(event_count("T5"), 0);
}

TEST_F(AgentTaskTree, GetReportsUndecodableRowListSkipsIt) {
  insert_raw("T1", std::nullopt, "open");
  insert_raw("T2", std::nullopt, "open");
  ASSERT_TRUE(conn().execute("UPDATE agent_tasks SET created_at = 'abc' WHERE id = 'T2'"));
  EXPECT_FALSE(get_agent_task(conn(), "s1", "T2"));
  EXPECT_EQ(get_agent_task(conn(), "s1", "T3").value(), std::nullopt);
  EXPECT_EQ(list_ids(false), (std::vector<std::string>{"T1"}));
}

TEST_F(AgentTaskTree, DeletesTasksCreatedAfterWithTheirEvents) {
  insert_raw("T1", std::nullopt, "open", 100);
  insert_raw("T2", std::nullopt, "open", 200);
  insert_raw("T3", std::nullopt, "open", 300);
  for (const char* id : {"T1", "T2", "T3"}) {
    ASSERT_TRUE(insert_agent_task_event(conn(), "s1", id, "created", std::nullopt));
  }
  ASSERT_TRUE(insert_agent_task_event(conn(), "s2", "T3", "created", std::nullopt));
  auto deleted = delete_agent_tasks_created_after(conn(), "s1", 200);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1u);
  EXPECT_EQ(list_ids(false), (std::vector<std::string>{"T1", "T2"}));
  EXPECT_EQ(event_count("T3"), 0);
  EXPECT_EQ(event_count("T2"), 1);
  auto other = conn().query_row("SELECT COUNT(*) FROM agent_task_events WHERE session_id = 's2'");
  EXPECT_EQ((*other)->get_i64(0).value(), 1);
}

AgentTaskRecord task(std::string id, std::string status, std::string summary, std::int64_t created_at) {
  AgentTaskRecord t;
  t.id = std::move(id);
  t.session_id = "s1";
  t.status = std::move(status);
  t.summary = std::move(summary);
  t.created_at = t.last_event_at = created_at;
  return t;
}

TEST_F(AgentTaskTree, Rendering) {
  const AgentTaskRecord a = task("T1", "in_progress", "A", 5);
  const AgentTaskRecord b = task("T1.1", "open", "B", 5);
  const AgentTaskRecord c = task("T1.1.1", "blocked", "C", 1);
  const AgentTaskRecord d = task("T2", "done", "D", 9);
  const AgentTaskRecord e = task("T3", "abandoned", "E", 9);
  const AgentTaskRecord f = task("T4", "odd", "F", 9);
  EXPECT_EQ(render_agent_task_tree({}), "");
  EXPECT_EQ(render_agent_task_tree({a, b, c, d, e, f}),
            "- T1 [进行中] A\n  - T1.1 [待办] B\n    - T1.1.1 [阻塞] C\n- T2 [已完成] D\n- T3 [已放弃] E\n- T4 [待办] F");
  EXPECT_EQ(render_active_agent_tasks({d, e}, 0), std::nullopt);
  EXPECT_EQ(render_active_agent_tasks({a, b, c, d}, 6), std::optional<std::string>("- T1 [进行中] A\n    - T1.1.1 [阻塞] C"));
  EXPECT_EQ(render_active_agent_tasks({b}, 5), std::optional<std::string>("  - T1.1 [待办] B"));
}

}  // namespace agent_task_tree_test
}  // namespace hadrel::repos
