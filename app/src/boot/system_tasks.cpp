#include <hadrel_lib/boot/system_tasks.hpp>

#include <fmt/format.h>

#include <hadrel_db/connection.hpp>
#include <hadrel_repos/scheduled_tasks.hpp>
#include <hadrel_scheduler/schedule_rules.hpp>
#include <hadrel_scheduler/system_tasks.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/stderr_line.hpp>

namespace hadrel::app {

namespace system_tasks_detail {

constexpr std::string_view kDreamTaskName = "系统·记忆整理（后台静默）";
constexpr std::string_view kDreamTaskPrompt =
    "这是「记忆整理 v2」的系统占位任务。记忆整理由 Tolvane 在后台静默完成（结果进入记忆收件箱，不需要你处理）。\n\n"
    "请不要读取或修改任何文件，不要调用任何工具，不要向用户提问；直接调用 finish，并说明：“记忆整理由后台静默完成，无需处理。”";
constexpr std::string_view kMemoryToggleReason = "memory-v2-off";

repos::ScheduledTaskRecord dream_placeholder() {
  repos::ScheduledTaskRecord task;
  task.id = std::string(scheduler::kMemoryDreamTaskId);
  task.name = std::string(kDreamTaskName);
  task.prompt = std::string(kDreamTaskPrompt);
  task.schedule_kind = "weekly";
  task.schedule_config.time = "03:30";
  task.schedule_config.weekday = 0;  // a weekly rule needs a day: Sunday
  task.mode = "execute";
  task.enabled = true;
  return task;
}

void seed_or_restore_dream_task(db::DbConnection& conn) {
  const std::string_view id = scheduler::kMemoryDreamTaskId;
  auto found = repos::get_scheduled_task(conn, id);
  if (!found) {
    util::write_stderr_line(fmt::format("[self-evolve] 查询系统任务 {} 失败: {}", id, found.error().text()));
    return;
  }
  const std::int64_t now = util::now_unix_ms();
  if (!*found) {
    repos::ScheduledTaskRecord task = dream_placeholder();
    repos::ScheduledTaskCreateOptions options;
    options.next_run_at = scheduler::next_fire_at(task.schedule_kind, task.schedule_config, now);
    options.skip_fingerprint = true;  // never merged with a user's task of the same definition
    if (auto created = repos::create_scheduled_task(conn, task, options); !created)
      util::write_stderr_line(fmt::format("[self-evolve] 播种系统任务 {} 失败: {}", id, created.error().text()));
    return;
  }
  const repos::ScheduledTaskRecord& task = **found;
  if (task.enabled || task.pause_reason != kMemoryToggleReason) return;  // the user's choice stands
  repos::ScheduledTaskPatch patch;
  patch.enabled = true;
  patch.next_run_at = scheduler::next_fire_at(task.schedule_kind, task.schedule_config, now);
  patch.pause_reason = std::optional<std::string>();
  auto updated = repos::update_scheduled_task(conn, id, std::nullopt, patch);
  if (!updated || updated->kind != repos::ScheduledTaskUpdateKind::Updated) {
    const std::string error = updated ? std::string("scheduled task changed concurrently") : updated.error().text();
    util::write_stderr_line(fmt::format("[self-evolve] 恢复系统任务 {} 失败: {}", id, error));
  }
}

}  // namespace system_tasks_detail

void reconcile_system_tasks(const util::HostPaths& paths) {
  auto conn = db::open_db_connection(paths.db_path.string());
  if (!conn) {
    util::logger("tolvane::memory")->warn("system task reconcile skipped: cannot open db: {}", conn.error().text());
    return;
  }
  reconcile_system_tasks(*conn);
}

void reconcile_system_tasks(db::DbConnection& conn) {
  system_tasks_detail::seed_or_restore_dream_task(conn);
  scheduler::disable_system_task(conn, scheduler::kRetiredDreamTaskId, "superseded-by-memory-v2");
  scheduler::disable_system_task(conn, scheduler::kRetiredDistillTaskId, "superseded-by-skill-learning");
  util::logger("tolvane::memory")
      ->info("system tasks reconciled for stdio (memory v2 = {}; no distill/v1 rows are created)", true);
}

}  // namespace hadrel::app
