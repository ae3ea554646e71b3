#include <hadrel_lib/agent/loop/sample_failure.hpp>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/loop/sample_step.hpp>
#include <hadrel_lib/agent/loop/step_operations.hpp>
#include <hadrel_lib/agent/run/llm_stream.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_repos/system_settings_document.hpp>
#include <hadrel_util/text.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_loop {

boost::asio::awaitable<std::optional<std::string>> persist_interrupted_answer(LoopState& state,
                                                                              std::string partial_text) {
  std::string text = agent_core::strip_internal_context(partial_text);
  if (!state.task || util::is_blank(text)) co_return std::nullopt;
  agent_run::RegularTaskState& task = *state.task;
  if (task.events) agent_run::emit_message_reset(*task.events, task.run.run_id, agent_run::kResetCancel);
  if (!task.store) co_return std::nullopt;
  repos::MessageRecord message;
  message.session_id = task.run.session_id;
  message.run_id = task.run.run_id;
  message.role = "assistant";
  message.content = text;
  message.source = std::string(kInterruptedSource);
  auto appending = append_message(task.store, std::move(message));
  auto stored = co_await std::move(appending);
  if (!stored) co_return std::string(kInterruptedPersistFailed) + stored.error().text();
  if (task.events) {
    agent_runtime::MessageFinalEvent event;
    event.run_id = task.run.run_id;
    event.message_id = *stored;
    event.text = std::move(text);
    event.interrupted = true;
    task.events->emit(std::move(event));
  }
  co_return std::nullopt;
}

std::optional<MaxModeSettings> read_max_mode_settings(const std::shared_ptr<core::CoreConnection>& store) {
  if (!store) return std::nullopt;
  types::SystemSettings system = types::default_system_settings();
  {
    core::CoreDbLock lock(*store);
    auto stored = repos::get_setting_value(lock.connection(), "system");
    if (!stored) return std::nullopt;
    if (*stored) {
      auto read = repos::deserialize_system_settings(**stored);
      if (!read) return std::nullopt;
      system = std::move(*read);
    }
  }
  return MaxModeSettings{system.max_mode_enabled, system.max_mode_candidates, system.max_mode_parallelism,
                         std::move(system.max_mode_judge)};
}

const agent_run::HostVisionOverlay* overlay_cancelled_for_model(
    const std::optional<agent_run::HostVisionOverlay>& overlay, const agent_core::ModelSelection& selection) {
  if (!overlay || overlay->model_id != selection.model_id || !overlay->cancel.is_cancelled()) return nullptr;
  return &*overlay;
}

void mark_model_changed(SampleState& sample, bool intl_edition, const agent_core::ModelSelection& used,
                        const agent_core::ModelSelection& run_selection) {
  if (intl_edition) return;
  if (used.provider_id != run_selection.provider_id || used.model_id != run_selection.model_id) {
    sample.model_changed = true;
  }
}

}  // namespace hadrel::app::agent_loop

#pragma GCC diagnostic pop
