// Small operations that loop set-up and the run's main task call while they
// prepare a run: announcing the context-assembly phase once, shaping set-up
// failures into run errors, and queueing a session's memory extraction.
// (The run sandbox registry is agent_core::register_run_sandbox, the
// checkpoint wait agent_runtime::wait_for_checkpoint_writer.)
// Stateless apart from the caller's flag; safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hadrel_core/memory/memory_host_port.hpp>
#include <hadrel_lib/agent/setup/loop_exit.hpp>

namespace hadrel::agent_runtime {
class RunEventSink;
}

namespace hadrel::app::agent_loop {

inline constexpr std::string_view kDbOpenFailed = "打开数据库失败: ";

// Emits `run_phase` "assembling_context" (no detail, no model) unless the flag
// is already set, and sets it.
void emit_assembling_context_phase(agent_runtime::RunEventSink& sink, const std::string& run_id, bool& announced);

// The run error of an invalid run id: its display text.
agent_setup::LoopExit run_id_error(std::string display);
// "打开数据库失败: " and the database error's display text.
agent_setup::LoopExit db_open_error(std::string_view display);

// A failed binding of the run to its knowledge library.
struct KnowledgeBindingFailure {
  std::string message;
  std::optional<std::string> kind;
  std::optional<std::string> detail;
};
// With a kind: coded by the kind's run error code, with message, kind and
// detail; without one: a run error with the message.
agent_setup::LoopExit knowledge_binding_error(KnowledgeBindingFailure failure);

// Resolves the path's memory project on the blocking pool and, when there is
// one, has the engine queue the session's extraction. Nothing is returned.
boost::asio::awaitable<void> enqueue_session_memory_extraction(std::string path, std::string session_id,
                                                               core::MemoryCallerContext caller,
                                                               std::shared_ptr<core::MemoryPort> memory);

}  // namespace hadrel::app::agent_loop
