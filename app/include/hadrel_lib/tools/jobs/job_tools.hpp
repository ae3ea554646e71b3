// The job tools: `job_output` reads a background job's state, exit code and
// log tail (after writing its stdin and waiting, when asked), `job_stdin`
// writes to its standard input, `job_list` lists the session's jobs and
// `job_kill` terminates one. A call only sees the jobs of its own session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_tools_core/types/agent_tool.hpp>

namespace hadrel::app::jobs {

std::shared_ptr<tools_core::AgentTool> make_job_output_tool();
std::shared_ptr<tools_core::AgentTool> make_job_stdin_tool();
std::shared_ptr<tools_core::AgentTool> make_job_list_tool();
std::shared_ptr<tools_core::AgentTool> make_job_kill_tool();
// In tool-set order: `job_output`, `job_list`, `job_kill`, `job_stdin`.
std::vector<std::shared_ptr<tools_core::AgentTool>> make_job_tools();

// The calls themselves, on the calling thread (`job_output` blocks while it waits).
tools_core::ToolOutput run_job_output(const nlohmann::json& arguments, const tools_core::ToolContext& context);
tools_core::ToolOutput run_job_stdin(const nlohmann::json& arguments, const tools_core::ToolContext& context);
tools_core::ToolOutput run_job_list(const tools_core::ToolContext& context);
tools_core::ToolOutput run_job_kill(const nlohmann::json& arguments, const tools_core::ToolContext& context);

// The log tail: at most `tail_bytes` from the end, whole characters, with the
// omission line when the log is larger; empty when it cannot be read.
std::string read_log_tail(const std::string& path, std::uint64_t tail_bytes);

}  // namespace hadrel::app::jobs
