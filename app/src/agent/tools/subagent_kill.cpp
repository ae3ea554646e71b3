#include <hadrel_lib/agent/tools/subagent_kill.hpp>

#include <fmt/format.h>

#include <hadrel_repos/subagent_runs.hpp>

namespace hadrel::app::agent_tools {

db::DbResult<std::string> kill_subagent_run_for_session(db::DbConnection& conn, std::string_view session_id,
                                                        std::string_view sub_run_id) {
  auto row = repos::get_subagent_run(conn, sub_run_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fmt::format("未找到子代理 {}。", sub_run_id);
  const auto& run = **row;
  if (run.session_id != session_id) return fmt::format("子代理 {} 不属于当前会话。", sub_run_id);
  if (run.status == "running" || run.status == "queued") {
    auto cancelled = repos::kill_subagent_tree(conn, session_id, sub_run_id);
    if (!cancelled) return std::unexpected(std::move(cancelled.error()));
    if (*cancelled == 0) return fmt::format("子代理 {} 已结束。", sub_run_id);
  } else if (run.status != "cancelled") {
    return fmt::format("子代理 {} 已结束。", sub_run_id);
  }
  // No sub-agent of this build runs in process, so the stored cancellation is
  // all there is to request.
  return fmt::format("已请求取消子代理 {}。", sub_run_id);
}

}  // namespace hadrel::app::agent_tools
