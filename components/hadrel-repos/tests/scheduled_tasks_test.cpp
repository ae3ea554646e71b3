#include <hadrel_repos/scheduled_tasks.hpp>

#include <string>
#include <vector>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace scheduled_tasks_test {

ScheduledTaskRecord new_task(std::string name) {
  ScheduledTaskRecord t;
  t.name = std::move(name);
  t.prompt = "summarise the inbox";
  t.schedule_kind = "daily";
  t.schedule_config.time = "08:30";
  t.schedule_config.minute = 30;
  t.mode = "execute";
  return t;
}

class ScheduledTasks : public repos_test_store::MigratedStore {
 protected:
  ScheduledTaskRecord create(ScheduledTaskRecord task, ScheduledTaskCreateOptions options = {}) {
    auto out = create_scheduled_task(conn(), task, options);
    EXPECT_TRUE(out) << (out ? "" : out.error().text());
    if (!out) return {};
    EXPECT_EQ(out->kind, ScheduledTaskCreateKind::Created);
    return out->record;
  }
  ScheduledTaskRecord get(const std::string& id) {
    auto found = get_scheduled_task(conn(), id);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : ScheduledTaskRecord{};
  }
  std::optional<std::string> fingerprint_of(const std::string& id) {
    auto row = conn().query_row("SELECT fingerprint FROM scheduled_tasks WHERE id = ?",
                                *db::db_params(id));
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return std::nullopt;
    auto v = (**row).get_opt_string(0);
    return v ? *v : std::nullopt;
  }
};

TEST(ScheduleConfigJson, EncodesMembersInOrderAndSkipsAbsent) {
  ScheduleConfig c;
  EXPECT_EQ(*encode_schedule_config_json(c), "{}");
  c.interval_ms = 60000;
  c.fire_at = -5;
  c.time = "09:00";
  EXPECT_EQ(*encode_schedule_config_json(c), R"({"fireAt":-5,"time":"09:00","intervalMs":60000})");
  ScheduleConfig all{1, "t", 2, 3, 4, 5};
  EXPECT_EQ(decode_schedule_config_json(*encode_schedule_config_json(all)), all);
}

TEST(ScheduleConfigJson, ReadsObjectsAndArraysAndFallsBackToEmpty) {
  struct Case {
    std::string text;
    ScheduleConfig expected;
  };
  const std::vector<Case> cases = {
      {R"({"minute":5,"other":true,"time":null})", ScheduleConfig{.minute = 5}},
      {R"([1,"x",null,null,null,7])", ScheduleConfig{.fire_at = 1, .time = "x", .interval_ms = 7}},
      {"not json", {}},
      {R"({"minute":5,"minute":6})", {}},
      {R"({"minute":"5"})", {}},
      {R"({"minute":1.5})", {}},
      {R"({"fireAt":9223372036854775808})", {}},
      {R"([1,2])", {}},
      {"42", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_schedule_config_json(c.text), c.expected) << c.text;
}

TEST_F(ScheduledTasks, CreateFillsIdModeAndReadsBack) {
  ScheduledTaskRecord task = new_task("digest");
  task.mode = "";
  task.work_dir = "/tmp/w";
  task.run_hints = RunHints{};
  task.run_hints->resume = true;
  auto out = create_scheduled_task(conn(), task, ScheduledTaskCreateOptions{.next_run_at = 5000});
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->kind, ScheduledTaskCreateKind::Created);
  const ScheduledTaskRecord& r = out->record;
  EXPECT_EQ(r.id.size(), kScheduledTaskIdLength);
  EXPECT_EQ(task.id, r.id);
  EXPECT_EQ(task.mode, "execute");
  EXPECT_EQ(r.mode, "execute");
  EXPECT_EQ(r.schedule_config, task.schedule_config);
  EXPECT_EQ(r.run_hints, task.run_hints);
  EXPECT_EQ(r.work_dir, "/tmp/w");
  EXPECT_EQ(r.next_run_at, 5000);
  EXPECT_EQ(r.last_run_at, std::nullopt);
  EXPECT_EQ(r.created_at, r.updated_at);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(fingerprint_of(r.id), *scheduled_task_record_fingerprint(r));
  auto hits = get_scheduled_task_terminal_hits(conn(), r.id);
  ASSERT_TRUE(hits && *hits);
  EXPECT_EQ(**hits, ScheduledTaskTerminalHits{});
}

TEST_F(ScheduledTasks, SameDefinitionGivesExistingUnlessFingerprintSkipped) {
  ScheduledTaskRecord first = create(new_task("digest"));
  ScheduledTaskRecord again = new_task("  digest ");
  auto out = create_scheduled_task(conn(), again, {});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->kind, ScheduledTaskCreateKind::Existing);
  EXPECT_EQ(out->record, first);
  EXPECT_EQ(list_scheduled_tasks(conn())->size(), 1u);

  ScheduledTaskRecord skipped = create(new_task("digest"), ScheduledTaskCreateOptions{.skip_fingerprint = true});
  EXPECT_NE(skipped.id, first.id);
  EXPECT_EQ(fingerprint_of(skipped.id), std::nullopt);
  EXPECT_EQ(list_scheduled_tasks(conn())->size(), 2u);
}

TEST_F(ScheduledTasks, TolerantColumnsAndStrictEnabled) {
  ScheduledTaskRecord t = create(new_task("digest"));
  ASSERT_TRUE(conn().execute_with(
      "UPDATE scheduled_tasks SET enabled = 2, schedule_config = 'nope', run_hints = '' WHERE id = ?", t.id));
  ScheduledTaskRecord r = get(t.id);
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.schedule_config, ScheduleConfig{});
  EXPECT_EQ(r.run_hints, std::nullopt);
  auto missing = get_scheduled_task(conn(), "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(ScheduledTasks, ListIsNewestFirstAndEmptyWhenNoTasks) {
  auto empty = list_scheduled_tasks(conn());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ScheduledTaskRecord a = create(new_task("a"));
  ScheduledTaskRecord b = create(new_task("b"));
  ASSERT_TRUE(conn().execute_with("UPDATE scheduled_tasks SET created_at = 1 WHERE id = ?", a.id));
  ASSERT_TRUE(conn().execute_with("UPDATE scheduled_tasks SET created_at = 2 WHERE id = ?", b.id));
  auto list = list_scheduled_tasks(conn());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, b.id);
  EXPECT_EQ((*list)[1].id, a.id);
}

TEST_F(ScheduledTasks, UpdateEmptyStaleAndMissing) {
  ScheduledTaskRecord t = create(new_task("digest"));
  auto empty = update_scheduled_task(conn(), t.id, t.updated_at, ScheduledTaskPatch{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, ScheduledTaskUpdateKind::Updated);
  EXPECT_EQ(empty->record, t);

  ScheduledTaskPatch rename;
  rename.name = "other";
  auto stale = update_scheduled_task(conn(), t.id, t.updated_at - 1, rename);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->kind, ScheduledTaskUpdateKind::Conflict);
  EXPECT_EQ(stale->record, t);
  EXPECT_EQ(get(t.id), t);

  auto missing = update_scheduled_task(conn(), "none", std::nullopt, rename);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, ScheduledTaskUpdateKind::NotFound);
  EXPECT_FALSE(missing->record);
}

TEST_F(ScheduledTasks, EnableOnlyUpdateResetsHitsKeepsFingerprintAndNextRun) {
  ScheduledTaskRecord t = create(new_task("digest"), ScheduledTaskCreateOptions{.next_run_at = 777});
  const auto fp = fingerprint_of(t.id);
  ASSERT_TRUE(set_scheduled_task_terminal_hits(conn(), t.id, 3, "quota_exceeded"));
  ScheduledTaskPatch p;
  p.enabled = false;
  auto first = update_scheduled_task(conn(), t.id, t.updated_at, p);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->kind, ScheduledTaskUpdateKind::Updated);
  EXPECT_FALSE(first->record->enabled);
  EXPECT_EQ(first->record->next_run_at, 777);
  EXPECT_GT(first->record->updated_at, t.updated_at);
  EXPECT_EQ(fingerprint_of(t.id), fp);
  EXPECT_EQ(**get_scheduled_task_terminal_hits(conn(), t.id), ScheduledTaskTerminalHits{});

  // Back to back: the version stamp still grows.
  p.enabled = true;
  auto second = update_scheduled_task(conn(), t.id, first->record->updated_at, p);
  ASSERT_TRUE(second);
  EXPECT_GE(second->record->updated_at, first->record->updated_at + 1);
}

TEST_F(ScheduledTasks, PatchSetsAndClearsFieldsAndRefreshesFingerprint) {
  ScheduledTaskRecord t = new_task("digest");
  t.model_tier = "fast";
  t = create(t);
  ScheduledTaskPatch p;
  p.prompt = "new prompt";
  p.mode = "";
  p.model_tier.emplace();
  p.next_run_at.emplace(42);
  p.recipe_json.emplace("{\"steps\":[]}");
  auto out = update_scheduled_task(conn(), t.id, std::nullopt, p);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->kind, ScheduledTaskUpdateKind::Updated);
  const ScheduledTaskRecord& r = *out->record;
  EXPECT_EQ(r.prompt, "new prompt");
  EXPECT_EQ(r.mode, "execute");
  EXPECT_EQ(r.model_tier, std::nullopt);
  EXPECT_EQ(r.next_run_at, 42);
  EXPECT_EQ(r.recipe_json, "{\"steps\":[]}");
  EXPECT_EQ(r.created_at, t.created_at);
  EXPECT_EQ(fingerprint_of(t.id), *scheduled_task_record_fingerprint(r));
}

TEST_F(ScheduledTasks, RenameIntoAnotherDefinitionIsDuplicate) {
  ScheduledTaskRecord a = create(new_task("a"));
  ScheduledTaskRecord b = create(new_task("b"));
  ScheduledTaskPatch p;
  p.name = "a";
  auto out = update_scheduled_task(conn(), b.id, std::nullopt, p);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->kind, ScheduledTaskUpdateKind::Duplicate);
  EXPECT_EQ(out->record, a);
  EXPECT_EQ(get(b.id), b);

  ScheduledTaskRecord c = create(new_task("c"), ScheduledTaskCreateOptions{.skip_fingerprint = true});
  auto free = update_scheduled_task(conn(), c.id, std::nullopt, p);
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_EQ(free->kind, ScheduledTaskUpdateKind::Updated);
  EXPECT_EQ(fingerprint_of(c.id), std::nullopt);
}

TEST_F(ScheduledTasks, AdvanceNextRunIsACompareAndSet) {
  ScheduledTaskRecord t = create(new_task("digest"), ScheduledTaskCreateOptions{.next_run_at = 1000});
  EXPECT_FALSE(*advance_scheduled_task_next_run(conn(), t.id, 1000, 1000, false));
  EXPECT_FALSE(*advance_scheduled_task_next_run(conn(), t.id, 1000, 999, false));
  EXPECT_EQ(get(t.id).next_run_at, 1000);
  EXPECT_TRUE(*advance_scheduled_task_next_run(conn(), t.id, 1000, 2000, false));
  EXPECT_FALSE(*advance_scheduled_task_next_run(conn(), t.id, 1000, 3000, false));
  EXPECT_EQ(get(t.id).next_run_at, 2000);
  EXPECT_EQ(get(t.id).updated_at, t.updated_at);
  EXPECT_FALSE(*advance_scheduled_task_next_run(conn(), "none", 2000, 3000, false));

  EXPECT_TRUE(*advance_scheduled_task_next_run(conn(), t.id, 2000, std::nullopt, true));
  ScheduledTaskRecord r = get(t.id);
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.next_run_at, std::nullopt);
  EXPECT_FALSE(*advance_scheduled_task_next_run(conn(), t.id, 2000, std::nullopt, true));
}

TEST_F(ScheduledTasks, RunTimesTerminalHitsAndTickFingerprint) {
  ScheduledTaskRecord t = create(new_task("digest"), ScheduledTaskCreateOptions{.next_run_at = 10});
  ASSERT_TRUE(set_scheduled_task_run_times(conn(), t.id, std::nullopt, std::nullopt));
  ASSERT_TRUE(set_scheduled_task_run_times(conn(), t.id, 5, std::nullopt));
  EXPECT_EQ(get(t.id).last_run_at, 5);
  EXPECT_EQ(get(t.id).next_run_at, 10);
  ASSERT_TRUE(set_scheduled_task_run_times(conn(), t.id, std::nullopt, std::optional<std::int64_t>{}));
  EXPECT_EQ(get(t.id).next_run_at, std::nullopt);
  ASSERT_TRUE(set_scheduled_task_run_times(conn(), t.id, 6, std::optional<std::int64_t>{20}));
  EXPECT_EQ(get(t.id).last_run_at, 6);
  EXPECT_EQ(get(t.id).next_run_at, 20);
  ASSERT_TRUE(set_scheduled_task_run_times(conn(), "none", 6, std::nullopt));

  struct Case {
    std::int64_t count;
    std::optional<std::string_view> code;
    ScheduledTaskTerminalHits expected;
  };
  const std::vector<Case> cases = {
      {-3, "x", {0, std::nullopt}},
      {0, "x", {0, std::nullopt}},
      {2, std::nullopt, {2, std::nullopt}},
      {2, "x", {2, "x"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_scheduled_task_terminal_hits(conn(), t.id, c.count, c.code));
    EXPECT_EQ(**get_scheduled_task_terminal_hits(conn(), t.id), c.expected) << c.count;
  }
  EXPECT_FALSE(*get_scheduled_task_terminal_hits(conn(), "none"));

  ASSERT_TRUE(set_scheduled_task_tick_fingerprint(conn(), t.id, "tick"));
  EXPECT_EQ(get(t.id).last_tick_fingerprint, "tick");
  ASSERT_TRUE(set_scheduled_task_tick_fingerprint(conn(), t.id, std::nullopt));
  EXPECT_EQ(get(t.id).last_tick_fingerprint, std::nullopt);
  EXPECT_EQ(get(t.id).updated_at, t.updated_at);
}

TEST_F(ScheduledTasks, PauseForQuota) {
  ScheduledTaskRecord t = create(new_task("digest"), ScheduledTaskCreateOptions{.next_run_at = 10});
  ASSERT_TRUE(pause_scheduled_task_for_quota(conn(), t.id, t.updated_at - 1));
  EXPECT_EQ(get(t.id), t);
  ASSERT_TRUE(pause_scheduled_task_for_quota(conn(), t.id, t.updated_at));
  ScheduledTaskRecord paused = get(t.id);
  EXPECT_FALSE(paused.enabled);
  EXPECT_EQ(paused.next_run_at, std::nullopt);
  EXPECT_EQ(paused.pause_reason, "quota");
  // Already disabled: nothing changes.
  ASSERT_TRUE(pause_scheduled_task_for_quota(conn(), t.id, paused.updated_at));
  EXPECT_EQ(get(t.id), paused);
  ASSERT_TRUE(pause_scheduled_task_for_quota(conn(), "none", 0));
}

}  // namespace scheduled_tasks_test
}  // namespace hadrel::repos
