// The per-call context of a tool: who is calling, where the run's files are,
// and handles to the run's shared services. Each call gets its own copy; the
// handles inside are shared, not copied. A tool that needs nothing from the
// context does not touch it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::agent_runtime {
class RunEventSink;
}  // namespace hadrel::agent_runtime

namespace hadrel::agent_core {
struct SandboxPathPolicy;
}  // namespace hadrel::agent_core

namespace hadrel::tools_core {

class DeliveryCandidateRegistry;
class RunPlanningPort;

struct ToolContext {
  // Identity. The session id is also the key of the session's written files.
  std::string session_id;  // may be empty
  std::string run_id;
  std::uint64_t run_generation = 0;
  std::string tool_call_id;  // may be empty

  // Paths.
  std::string work_dir;           // the run's workspace root
  std::string data_dir;           // parent of the file baseline store
  std::string session_files_dir;  // holds "sessions/<session id>"
  std::optional<std::string> isolated_write_dir;  // a sub-agent writes only below it
  std::string main_db_path;
  std::string tool_output_archive_dir;
  // The directories of the skills bound to the run, in binding order.
  std::vector<std::string> bound_skill_dirs;

  // Sandbox: the policy tool paths are resolved and checked against.
  std::shared_ptr<const agent_core::SandboxPathPolicy> sandbox;

  // Run state.
  util::CancellationToken cancellation;
  std::shared_ptr<agent_runtime::RunEventSink> events;
  // The run's delivery candidates; a context without one registers nothing.
  std::shared_ptr<DeliveryCandidateRegistry> delivery_candidates;
  // The run's planning state; none: the run keeps no plan.
  std::shared_ptr<RunPlanningPort> planning;
  // The frozen HTML page a showcase replay copies; none when the run has no page bound.
  std::shared_ptr<const std::string> showcase_page;

  // Flags.
  bool unattended = false;          // no user present to approve
  std::uint8_t approval_mode = 0;   // 2 (standard) lets workspace writes pass without approval
  std::uint32_t subagent_depth = 0; // 0 for a top-level run
  std::string agent_mode;           // the run's agent mode word ("restricted", "explore", ...)

  // Texts.
  std::string goal;
  std::string user_request;
};

}  // namespace hadrel::tools_core
