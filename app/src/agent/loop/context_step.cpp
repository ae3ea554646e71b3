#include <hadrel_lib/agent/loop/context_step.hpp>

#include <algorithm>
#include <filesystem>

#include <hadrel_lib/agent/context/capability_guidance.hpp>
#include <hadrel_lib/agent/context/session_memory_read.hpp>
#include <hadrel_lib/agent/context/situation_block.hpp>
#include <hadrel_lib/agent/loop/capability_flags.hpp>
#include <hadrel_lib/agent/run/tool_dispatch_pipeline.hpp>
#include <hadrel_util/clock.hpp>

namespace hadrel::app::agent_loop {
namespace context_step_detail {

constexpr std::size_t kMaxOutputNames = 50;

LoopFailure failure_of(agent_context::ContextAssemblyFailure failed) {
  LoopFailure failure =
      failed.code ? LoopFailure::coded(*failed.code, std::move(failed.message)) : LoopFailure::plain(std::move(failed.message));
  failure.category = std::move(failed.category);
  failure.detail = std::move(failed.detail);
  return failure;
}

// The system prompt of the request: the assembled text, its turn tier and the world-state block.
std::string request_system_prompt(const agent_context::TurnContext& context) {
  std::string prompt = context.system_prompt;
  for (const std::string* block : {&context.dynamic_block, context.world_state_block ? &*context.world_state_block : nullptr}) {
    if (!block || block->empty()) continue;
    if (!prompt.empty()) prompt += "\n\n";
    prompt += *block;
  }
  return prompt;
}

}  // namespace context_step_detail

std::vector<std::string> output_file_names(const std::string& work_dir) {
  std::vector<std::string> names;
  if (work_dir.empty()) return names;
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(work_dir) / "outputs", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  if (names.size() > context_step_detail::kMaxOutputNames) names.resize(context_step_detail::kMaxOutputNames);
  return names;
}

agent_context::TurnTexts turn_texts_of(LoopState& state, std::int64_t now_ms) {
  agent_context::TurnTexts texts;
  const agent_run::RunRecord* run = state.task ? &state.task->run : nullptr;
  texts.permission = agent_context::permission_fact(run ? run->permission_mode : std::string());
  texts.sandbox = agent_context::sandbox_fact(state.sandbox_facts);
  texts.work_dir = run ? run->work_dir : std::string();
  texts.mode = run ? run->run_mode : std::string();
  texts.workbench = state.workbench;
  texts.shell_runtime = state.shell_runtime;
  texts.time = agent_context::time_fact(now_ms);
  texts.user_instructions = state.user_instructions;
  texts.memory_instructions = state.memory_instructions;
  if (state.task) texts.notes_before_take = agent_context::take_background_job_notices(state.task->run.session_id);

  agent_context::SituationInput situation;
  situation.host_language_tag = agent_context::host_language_tag(state.host_language);
  situation.recent_user_wording = agent_context::recent_user_wording(state.history);
  situation.output_files = output_file_names(run ? run->work_dir : std::string());
  situation.previous_turn_note =
      agent_context::previous_turn_note(state.previous_turn_status, situation.output_files.empty(), false);
  situation.write_observed = !state.touched_paths.empty() || !state.delivered_files.empty();
  texts.host_language_tag = situation.host_language_tag;
  texts.situation_block = agent_context::render_situation_block(situation);
  return texts;
}

boost::asio::awaitable<ContextOutcome> assemble_step_context(LoopState& state) {
  using namespace context_step_detail;
  if (!state.task) co_return ContextOutcome{LoopFailure::plain(std::string(agent_run::kMissingTaskState))};
  agent_context::ContextAssemblyInput input;
  input.run_id = state.task->run.run_id;
  input.session_id = state.task->run.session_id;
  input.cancel = state.task->cancel;
  input.store = state.task->store;
  input.session_goal = &state.session_goal;
  input.history = state.history;
  input.loop_notes = &state.notes();
  input.provider_memo = &state.provider_memo;
  input.tool_names = state.tool_names;
  input.texts = turn_texts_of(state, util::now_unix_ms());
  if (const std::string& files = state.task->base_context.session_files_dir; !files.empty()) {
    input.ports.session_memory = agent_context::session_memory_provider({files, input.session_id, true});
  }
  if (state.agent_composition) {
    input.ports.capability_sections = agent_context::capability_sections_port(
        state.agent_composition, capability_flags_for_request(state), agent_context::situation_language_index(input.texts.host_language_tag));
  }
  auto assembling = agent_context::assemble_turn_context(std::move(input));
  agent_context::ContextAssemblyOutcome outcome = co_await std::move(assembling);
  if (std::holds_alternative<agent_context::ContextAssemblyStale>(outcome)) co_return ContextOutcome{ContextStale{}};
  if (std::holds_alternative<agent_context::ContextAssemblyCancelled>(outcome)) {
    co_return ContextOutcome{LoopFailure::cancelled()};
  }
  if (auto* failed = std::get_if<agent_context::ContextAssemblyFailure>(&outcome)) {
    co_return ContextOutcome{failure_of(std::move(*failed))};
  }
  auto& assembled = std::get<agent_context::TurnContext>(outcome);
  TurnContext context;
  context.system_prompt = request_system_prompt(assembled);
  context.notes = std::move(assembled.notes);
  context.views = std::move(assembled.views);
  co_return ContextOutcome{std::move(context)};
}

}  // namespace hadrel::app::agent_loop
