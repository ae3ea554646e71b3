#include <hadrel_lib/agent/loop/loop_setup_ops.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_util/runtime.hpp>

namespace hadrel::app::agent_loop {
namespace loop_setup_ops_detail {

boost::asio::awaitable<std::optional<std::string>> resolve_project(std::string path) {
  co_return core::resolve_memory_project(path);
}

}  // namespace loop_setup_ops_detail

void emit_assembling_context_phase(agent_runtime::RunEventSink& sink, const std::string& run_id, bool& announced) {
  if (announced) return;
  announced = true;
  sink.emit(agent_runtime::RunPhaseEvent{run_id, "assembling_context", std::nullopt, std::nullopt});
}

agent_setup::LoopExit run_id_error(std::string display) { return agent_setup::LoopExit::failed(std::move(display)); }

agent_setup::LoopExit db_open_error(std::string_view display) {
  return agent_setup::LoopExit::failed(std::string(kDbOpenFailed) + std::string(display));
}

agent_setup::LoopExit knowledge_binding_error(KnowledgeBindingFailure failure) {
  if (!failure.kind) return agent_setup::LoopExit::failed(std::move(failure.message));
  std::string code(llm::llm_error_code_for_kind(*failure.kind));
  return agent_setup::LoopExit::failed(std::move(code), std::move(failure.message), std::move(failure.kind),
                                       std::move(failure.detail), false);
}

boost::asio::awaitable<void> enqueue_session_memory_extraction(std::string path, std::string session_id,
                                                               core::MemoryCallerContext caller,
                                                               std::shared_ptr<core::MemoryPort> memory) {
  std::optional<std::string> project;
  util::Runtime* runtime = util::Runtime::current();
  if (runtime == nullptr) {
    project = core::resolve_memory_project(path);
  } else {
    auto resolving = loop_setup_ops_detail::resolve_project(std::move(path));
    auto spawned = boost::asio::co_spawn(runtime->blocking_executor(), std::move(resolving), boost::asio::use_awaitable);
    project = co_await std::move(spawned);
  }
  if (!project || !memory) co_return;
  memory->enqueue_session_extraction(caller, session_id, *project);
}

}  // namespace hadrel::app::agent_loop
