#include <hadrel_scheduler/system_tasks.hpp>

#include <fmt/format.h>

#include <hadrel_repos/scheduled_tasks.hpp>
#include <hadrel_util/stderr_line.hpp>

namespace hadrel::scheduler {

void disable_system_task(db::DbConnection& conn, std::string_view task_id, std::string_view reason) {
  auto task = repos::get_scheduled_task(conn, task_id);
  if (!task || !*task || !(*task)->enabled) return;
  repos::ScheduledTaskPatch patch;
  patch.enabled = false;
  patch.next_run_at = std::optional<std::int64_t>();
  patch.pause_reason = std::optional<std::string>(reason);
  auto updated = repos::update_scheduled_task(conn, task_id, (*task)->updated_at, patch);
  std::string failure;
  if (!updated) {
    failure = updated.error().text();
  } else if (updated->kind == repos::ScheduledTaskUpdateKind::Conflict) {
    failure = "scheduled task changed concurrently";
  } else if (updated->kind == repos::ScheduledTaskUpdateKind::NotFound) {
    failure = "scheduled task not found";
  } else if (updated->kind == repos::ScheduledTaskUpdateKind::Duplicate) {
    failure = "scheduled task duplicates another task";
  }
  if (!failure.empty()) util::write_stderr_line(fmt::format("[self-evolve] 禁用系统任务 {} 失败: {}", task_id, failure));
}

}  // namespace hadrel::scheduler
