// One piece of blocking work (SQL, file access) awaited by a tool without
// occupying an asynchronous worker.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <hadrel_tools_core/types/tool_records.hpp>

namespace hadrel::tools_core {

using BlockingToolJob = std::move_only_function<ToolOutput()>;

// Runs `job` as one task on the blocking pool of the current runtime and
// resumes the caller when it ends; outside a runtime it runs in place. The
// error is the failure text of the task itself (it threw). Abandoning the wait
// does not stop a task that already started: its result is dropped.
boost::asio::awaitable<std::expected<ToolOutput, std::string>> run_blocking_tool_job(BlockingToolJob job);

}  // namespace hadrel::tools_core
