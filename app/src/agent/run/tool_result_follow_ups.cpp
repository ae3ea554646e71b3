#include <hadrel_lib/agent/run/tool_result_follow_ups.hpp>

#include <limits>

#include <fmt/format.h>

#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_agent_core/policy/tool_call_policy.hpp>
#include <hadrel_lib/agent/run/attachment_read_tracking.hpp>
#include <hadrel_lib/agent/run/failure_ledger_follow_up.hpp>
#include <hadrel_lib/agent/run/follow_up_guidance.hpp>
#include <hadrel_lib/agent/run/skill_follow_ups.hpp>
#include <hadrel_lib/agent/run/todo_snapshot.hpp>
#include <hadrel_lib/agent/run/tool_call_classification.hpp>
#include <hadrel_lib/agent/delivery/produced_files.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run::dispatch_detail {
namespace {

std::uint32_t bump(std::uint32_t& value) {
  if (value < std::numeric_limits<std::uint32_t>::max()) ++value;
  return value;
}

std::optional<SnapshotWindow> window_of(const tools_core::ToolOutput& output) {
  if (!output.payload) return std::nullopt;
  const tools_core::WebDocumentLocator& locator = *output.payload;
  SnapshotWindow window;
  if (locator.has_more) window.next_offset = locator.next_offset;
  window.snapshot_id = locator.snapshot_id;
  window.content_hash = locator.content_hash;
  window.total_chars = locator.total;
  window.offset = locator.offset;
  window.end = locator.end;
  window.format = locator.format;
  window.mode = locator.mode;
  window.complete = locator.delivered == 1;
  return window;
}

// A failed call's read-only error still shows the model something new, as any success does.
bool counts_as_progress(const Dispatch& d, const llm::LlmToolCall& call, const tools_core::ToolOutput& output) {
  if (!output.is_error) return true;
  return agent_core::is_readonly_tool(call.name) && tools_core::tool_spec_index_contains(*d.catalog, call.name);
}

void observe_failure(const RegularTaskState& state, const llm::LlmToolCall& call, const tools_core::ToolOutput& output) {
  agent_core::RuntimeObservation observation;
  observation.first_id = state.run.run_id;
  observation.second_id = state.run.session_id;
  observation.kind = "tool_outcome";
  const std::string_view origin = tools_core::error_class_text(output.error_class);
  observation.payload = nlohmann::ordered_json{{"tool", call.name},
                                               {"toolErrorOrigin", origin.empty() ? "kernel_policy" : origin}};
  agent_core::dispatch_runtime_observation(std::move(observation));
}

// "[写盘]" after the second whole write of a path, "[改稿]" after the third edit; once per run each.
void path_notes(RegularTaskState& state, const llm::LlmToolCall& call) {
  FollowUpFacts& facts = state.follow_ups;
  const bool write = call.name == "write_file";
  const bool edit = call.name == "apply_edit" || call.name == "office_patch";
  if (!write && !edit) return;
  auto path = call_output_path(call.name, call.arguments);
  if (!path) return;
  const std::string key = util::ascii_lower(*path);
  if (write && bump(facts.writes[key]) == 2 && !facts.rewrite_note_given) {
    facts.rewrite_note_given = true;
    state.system_notes.emplace_back(kRewriteNote);
  }
  if (edit && bump(facts.edits[key]) == 3 && !facts.edit_note_given) {
    facts.edit_note_given = true;
    state.system_notes.emplace_back(kRepeatedEditNote);
  }
}

void question_note(RegularTaskState& state) {
  FollowUpFacts& facts = state.follow_ups;
  if (bump(facts.questions) >= 3 && !facts.question_note_given) {
    facts.question_note_given = true;
    state.system_notes.emplace_back(kQuestionsNote);
  }
}

// A notice of an internal hook after the call goes to the pending notes; a blank one is ignored.
void apply_after_hook(RegularTaskState& state, const llm::LlmToolCall& call, const tools_core::ToolOutput& output) {
  auto after = match_tool_hook(state.tool_hooks, "after", call.name, output.text);
  if (!after || after->decision != "notice" || !after->message || util::is_blank(*after->message)) return;
  state.system_notes.push_back(fmt::format("[工具钩子] {}", *after->message));
}

// The per-tool follow-ups of a successful call; a use_skill result may get the speed text in front.
void tool_follow_ups(RegularTaskState& state, const llm::LlmToolCall& call, tools_core::ToolOutput& output) {
  if (call.name == "use_skill") {
    if (auto skill = call_skill_name(call.arguments)) {
      state.follow_ups.skills_in_use.insert(skill_base_name(*skill));
      output.text = use_skill_follow_up(state, *skill, std::move(output.text));
    }
  }
  if (call.name == "ask_user") question_note(state);
  register_skill_use(state, call.name, call.arguments);
  path_notes(state, call);
  track_attachment_read(state, call.name, call.arguments);
}

}  // namespace

void finalize_call_output(Dispatch& d, std::size_t index, tools_core::ToolOutput& output) {
  RegularTaskState& state = *d.state;
  const llm::LlmToolCall& call = d.calls[index];
  FinalizeInput input;
  input.tool_name = call.name;
  input.call_id = call.id;
  input.text = std::move(output.text);
  input.second_text = std::move(output.extra_text);
  input.is_error = output.is_error;
  input.window = window_of(output);
  FinalizeContext context;
  context.redaction = state.base_context.sandbox.get();
  if (!state.base_context.tool_output_archive_dir.empty()) context.archive_dir = state.base_context.tool_output_archive_dir;
  context.run_id = state.run.run_id;
  FinalizeResult finalized = finalize_tool_output(input, context, d.output_budget, state.follow_ups.search);
  output.text = std::move(finalized.text);
  output.extra_text = std::move(finalized.second_text);
}

boost::asio::awaitable<void> follow_up_before_recording(std::shared_ptr<Dispatch> d, std::size_t index,
                                                        std::shared_ptr<tools_core::ToolOutput> output) {
  RegularTaskState& state = *d->state;
  const llm::LlmToolCall& call = d->calls[index];
  if (!output->is_error) {
    tool_follow_ups(state, call, *output);
    if (call.name == "update_todos") {
      auto saving = save_todo_snapshot(state);
      co_await std::move(saving);
    }
  }
  apply_after_hook(state, call, *output);
  update_failure_ledger(state, call.name, call.arguments, output->is_error, output->text, d->repeat_noted.contains(call.id));
  add_search_budget_note(state);
}

std::optional<RunStop> follow_up_call(Dispatch& d, std::size_t index, const tools_core::ToolOutput& output) {
  RegularTaskState& state = *d.state;
  const llm::LlmToolCall& call = d.calls[index];
  auto stop = agent_delivery::follow_up_produced_files(state, output);
  if (output.is_error) observe_failure(state, call, output);
  if (counts_as_progress(d, call, output)) {
    state.budget_tracker.turn_baseline = state.budget_tracker.turns;
    state.budget_tracker.tool_call_baseline = state.budget_tracker.tool_calls;
  }
  if (!output.is_error) add_delivery_guidance(state, call.name, call.arguments);
  remind_unloaded_skill(state, call.name, call.arguments);
  return stop;
}

}  // namespace hadrel::app::agent_run::dispatch_detail
