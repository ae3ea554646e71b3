// Stopping one sub-agent run of a session on the user's request: the stored
// row and its live descendants are cancelled, and the answer is a short
// Chinese status line. This build runs no sub-agents in process, so only the
// stored side can change. Blocks on SQL on the calling thread.
#pragma once

#include <string>
#include <string_view>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

namespace hadrel::app::agent_tools {

// "已请求取消子代理 <id>。", "子代理 <id> 不属于当前会话。", "子代理 <id> 已结束。"
// or "未找到子代理 <id>。"; a database failure as DbError.
db::DbResult<std::string> kill_subagent_run_for_session(db::DbConnection& conn, std::string_view session_id,
                                                        std::string_view sub_run_id);

}  // namespace hadrel::app::agent_tools
