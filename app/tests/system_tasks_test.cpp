#include <hadrel_lib/boot/system_tasks.hpp>

#include <gtest/gtest.h>

#include <hadrel_repos/scheduled_tasks.hpp>

#include "../../components/hadrel-repos/tests/repos_test_store.hpp"

namespace hadrel::app {
namespace system_tasks_test {

class SystemTasks : public repos::repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    paths_ = util::derive_host_paths(dir_);
    paths_.db_path = path_;
  }
  std::optional<repos::ScheduledTaskRecord> task(std::string_view id) {
    return repos::get_scheduled_task(conn(), id).value();
  }
  void add_task(std::string id, bool enabled, std::optional<std::string> pause_reason) {
    repos::ScheduledTaskRecord record;
    record.id = std::move(id);
    record.name = "n";
    record.prompt = "p";
    record.schedule_kind = "weekly";
    record.schedule_config.time = "03:30";
    record.schedule_config.weekday = 0;
    record.enabled = enabled;
    repos::ScheduledTaskCreateOptions options;
    options.skip_fingerprint = true;
    ASSERT_TRUE(repos::create_scheduled_task(conn(), record, options));
    if (pause_reason) {  // the insert leaves the pause reason out
      repos::ScheduledTaskPatch patch;
      patch.pause_reason = pause_reason;
      ASSERT_TRUE(repos::update_scheduled_task(conn(), record.id, std::nullopt, patch));
    }
  }
  util::HostPaths paths_;
};

TEST_F(SystemTasks, FreshStoreGetsOnlyThePlaceholder) {
  reconcile_system_tasks(paths_);
  auto tasks = repos::list_scheduled_tasks(conn()).value();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, "sys-dream-v2");
  EXPECT_EQ(tasks[0].name, "系统·记忆整理（后台静默）");
  EXPECT_EQ(tasks[0].schedule_kind, "weekly");
  EXPECT_EQ(tasks[0].schedule_config.time, "03:30");
  EXPECT_EQ(tasks[0].mode, "execute");
  EXPECT_TRUE(tasks[0].enabled);
  EXPECT_TRUE(tasks[0].next_run_at.has_value());
  EXPECT_TRUE(tasks[0].prompt.ends_with("直接调用 finish，并说明：“记忆整理由后台静默完成，无需处理。”"));
  reconcile_system_tasks(paths_);
  EXPECT_EQ(repos::list_scheduled_tasks(conn())->size(), 1u);
}

TEST_F(SystemTasks, MemoryToggleIsUndoneButTheUsersChoiceStays) {
  add_task("sys-dream-v2", false, "memory-v2-off");
  reconcile_system_tasks(paths_);
  auto restored = task("sys-dream-v2");
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->enabled);
  EXPECT_FALSE(restored->pause_reason);
  EXPECT_TRUE(restored->next_run_at);

  ASSERT_TRUE(conn().execute("UPDATE scheduled_tasks SET enabled = 0, pause_reason = 'user' WHERE id = 'sys-dream-v2'"));
  reconcile_system_tasks(paths_);
  EXPECT_FALSE(task("sys-dream-v2")->enabled);
}

TEST_F(SystemTasks, RetiredTasksAreDisabledWithTheirReasonOnce) {
  add_task("sys-dream-v1", true, std::nullopt);
  reconcile_system_tasks(paths_);
  auto retired = task("sys-dream-v1");
  ASSERT_TRUE(retired);
  EXPECT_FALSE(retired->enabled);
  EXPECT_EQ(retired->pause_reason, "superseded-by-memory-v2");
  EXPECT_FALSE(retired->next_run_at);
  EXPECT_FALSE(task("sys-distill-v1"));
  const auto stamp = retired->updated_at;
  reconcile_system_tasks(paths_);
  EXPECT_EQ(task("sys-dream-v1")->updated_at, stamp);
}

}  // namespace system_tasks_test
}  // namespace hadrel::app
