// The single operation through which every agent run begins: the session is
// checked, an IM reply may answer a pending approval, the start takes its
// submission permit, session guard, task key and run control, resolves the
// model, picks the workspace, accepts the input (durably when asked), and
// hands the run to the run manager or to a task of its own.
#pragma once

#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/commands/runs/run_start_services.hpp>
#include <hadrel_orchestration/run_manager/manager.hpp>
#include <hadrel_repos/channel_auto_reply_payload.hpp>
#include <hadrel_util/task_spawner.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hadrel::app::runs {

// Where the run came from and how it is accepted; callers start from the
// defaults and change what they know.
struct RunStartContext {
  std::string source_ref = "composer";
  std::string message_source = "local";
  std::optional<std::string> existing_input_message_id{};
  std::optional<repos::ChannelAutoReplyPayload> channel_reply{};
  std::optional<std::string> telemetry_label{};
  std::optional<std::string> traffic{};
  std::optional<std::string> login_token{};
  std::optional<std::string> knowledge_context{};
  std::optional<std::string> browser_context{};
  std::optional<std::string> scene_context{};
  std::optional<std::string> entry{};
  std::optional<std::string> language{};
  std::optional<std::string> attachment_workspace{};
  std::string client = "start_run";
  std::shared_ptr<RunAcceptor> acceptor{};
  bool durable_acceptance = false;
  bool managed_plan = false;
  bool answers_pending_approval = true;
  bool queue_behind = false;
  bool resume_existing_run = false;
  types::RunSource source = types::RunSource::local;
};

struct StartRunRequest {
  std::shared_ptr<core::CoreState> core{};
  orchestration::RunManager run_manager;
  // The process's task spawner for runs that take no lane; none: the run manager's supervisor.
  std::optional<util::TaskSpawner> task_spawner{};
  std::string run_id{};
  std::string session_id{};
  std::string goal{};
  std::string mode = "execute";
  RunStartContext context{};
  std::optional<std::string> permission_mode{};
  std::optional<std::string> model_tier{};
  std::optional<std::uint64_t> context_window{};
  std::optional<repos::ModelAssignment> model_selection{};
  std::optional<std::vector<repos::Attachment>> attachments{};
  std::optional<repos::RunHints> run_hints{};
  std::optional<std::vector<std::string>> auto_disabled_model_ids{};
  std::optional<std::map<std::string, std::uint64_t>> model_context_windows{};
  std::optional<std::map<std::string, bool>> model_thinking_enabled{};
  TriState enable_thinking = TriState::unset;
  std::shared_ptr<agent_runtime::RunEventSink> event_sink{};
  RunStartServices services{};
};

struct StartRunOutcome {
  enum class Kind { already_handled, started, failed };
  Kind kind = Kind::failed;
  std::string text;  // the run id (already handled), or the failure text
  // Started: resolves with the run's outcome; none for a managed run that answers an IM chat.
  std::optional<orchestration::RunCompletionReceiver> completion;
};

// Returns as soon as the run is queued or its task spawned. Dropping it
// releases whatever it took.
boost::asio::awaitable<StartRunOutcome> start_run(StartRunRequest request);

}  // namespace hadrel::app::runs
