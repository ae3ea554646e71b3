// Scheduled tasks with reserved ids that the core itself creates and retires.
#pragma once

#include <string_view>

#include <hadrel_db/connection.hpp>

namespace hadrel::scheduler {

inline constexpr std::string_view kMemoryDreamTaskId = "sys-dream-v2";
inline constexpr std::string_view kRetiredDreamTaskId = "sys-dream-v1";
inline constexpr std::string_view kRetiredDistillTaskId = "sys-distill-v1";

// Disables an enabled task (no next run, `reason` as pause reason), guarded by
// the updated_at it read. A missing or disabled task is left alone; a failure
// is only reported on stderr ("[self-evolve] 禁用系统任务 <id> 失败: <error>").
void disable_system_task(db::DbConnection& conn, std::string_view task_id, std::string_view reason);

}  // namespace hadrel::scheduler
