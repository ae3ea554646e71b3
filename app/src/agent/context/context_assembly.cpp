#include <hadrel_lib/agent/context/context_assembly.hpp>
#include <hadrel_lib/agent/context/capability_guidance.hpp>

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hadrel_agent_core/context/context_provider_task.hpp>
#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_core/profile/identifier_check.hpp>
#include <hadrel_agent_core/prompt/system_prompt.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/sessions_repo.hpp>
#include <hadrel_util/text.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_context {
namespace context_assembly_detail {

namespace ac = agent_core;
using Pairs = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr std::uint64_t kStaticProviderBytes = 16'777'216;
constexpr std::uint64_t kSessionMemoryBytes = 1'048'576;

struct StaticSpec {
  std::string_view id;
  std::int32_t order;
  ac::ProviderRole role;
  ac::TrustClass trust;
};

constexpr std::array<StaticSpec, kStaticProviderCount> kStaticProviders = {{
    {"run.security", 0, ac::ProviderRole::Security, ac::TrustClass::sealed_system},
    {"run.environment", 1, ac::ProviderRole::Required, ac::TrustClass::trusted_product},
    {"run.instructions", 2, ac::ProviderRole::Required, ac::TrustClass::host_context},
    {"step.world", 3, ac::ProviderRole::Required, ac::TrustClass::host_context},
    {"host.knowledge", 4, ac::ProviderRole::Required, ac::TrustClass::untrusted_content},
    {"host.browser", 5, ac::ProviderRole::Required, ac::TrustClass::untrusted_content},
    {"host.scene", 6, ac::ProviderRole::Required, ac::TrustClass::untrusted_content},
}};

// The facts whose absence the world-state snapshot records, as (provider, fact key).
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kWorldStateSections = {{
    {ac::kSessionMemoryProviderId, "checkpoint"},
    {ac::kSessionMemoryProviderId, "notes"},
    {"step.world", "todos"},
    {"step.world", "tasks"},
}};

// The session-memory provider under the descriptor the assembly gives it.
class DescribedProvider final : public ac::ContextProvider {
 public:
  DescribedProvider(ac::ProviderDescriptor descriptor, std::shared_ptr<const ac::ContextProvider> inner)
      : descriptor_(std::move(descriptor)), inner_(std::move(inner)) {}
  ac::ProviderDescriptor descriptor() const override { return descriptor_; }
  boost::asio::awaitable<std::expected<std::vector<ac::ContextFact>, ac::ProviderError>> collect(
      ac::CollectionContext context) const override {
    return inner_->collect(std::move(context));
  }

 private:
  ac::ProviderDescriptor descriptor_;
  std::shared_ptr<const ac::ContextProvider> inner_;
};

ContextAssemblyFailure failure(std::string message) { return ContextAssemblyFailure{std::move(message), {}, {}, {}}; }

std::optional<std::string> non_empty(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// A named type: a lambda in a coroutine frame has no linkage in unity builds.
struct GoalReadJob {
  std::string session_id;
  std::optional<std::string> operator()(db::DbConnection& conn) const {
    auto goal = repos::get_session_goal(conn, session_id);
    return goal ? std::move(*goal) : std::nullopt;
  }
};

boost::asio::awaitable<std::optional<std::string>> read_goal(const ContextAssemblyInput& input) {
  std::optional<std::string> goal;
  if (input.session_goal) {
    goal = *input.session_goal;
  } else if (input.store) {
    auto reading = agent_run::run_store_job(input.store, GoalReadJob{input.session_id});
    goal = co_await std::move(reading);
  }
  if (!goal) co_return std::nullopt;
  co_return *goal + "\n" + std::string(kGoalAccountingNote);
}

void journal_failures(const ContextAssemblyInput& input, const ac::ContextCollection& collection) {
  if (!input.store) return;
  for (const ac::ProviderFailure& f : collection.failures) {
    nlohmann::json payload{{"failureKind", f.kind.debug_text()}, {"providerId", f.provider_id}};
    core::CoreDbLock lock(*input.store);
    // A journal that cannot be written does not stop the request.
    (void)repos::append_custom_run_event(lock.connection(), input.run_id, input.session_id, kProviderFailedJournalKind,
                                         std::move(payload));
  }
}

bool world_state_diff_enabled(const ContextAssemblyInput& input) {
  if (input.world_state_diff) return *input.world_state_diff;
  const std::optional<std::string> value = util::env_var("HADREL_WORLD_STATE_DIFF");
  return ac::env_flag_default_on(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

std::expected<PromptFacts, ContextAssemblyFailure> project_facts(const ac::ContextCollection& collection) {
  const auto projection_error = [](std::string_view code) { return failure("投影上下文失败: " + std::string(code)); };
  PromptFacts facts;
  const std::array<std::pair<std::string_view, std::string*>, 7> required = {{
      {"permission", &facts.permission},
      {"sandbox", &facts.sandbox},
      {"work-dir", &facts.work_dir},
      {"mode", &facts.mode},
      {"workbench", &facts.workbench},
      {"shell-runtime", &facts.shell_runtime},
      {"time", &facts.time},
  }};
  for (std::size_t i = 0; i < required.size(); ++i) {
    const std::string_view provider = i < 2 ? "run.security" : "run.environment";
    const ac::ContextFact* fact = ac::lookup_context_fact(collection.providers, provider, required[i].first);
    if (!fact || fact->state != ac::FactState::known || !fact->value.is_string())
      return std::unexpected(projection_error("required_prompt_fact_missing_or_invalid"));
    *required[i].second = fact->value.get<std::string>();
  }
  const std::array<std::tuple<std::string_view, std::string_view, std::optional<std::string>*>, 14> optional = {{
      {"run.instructions", "user", &facts.user_instructions},
      {"run.instructions", "memory", &facts.memory_instructions},
      {"run.instructions", "project", &facts.project_instructions},
      {"step.world", "goal", &facts.goal},
      {"step.world", "todos", &facts.todos},
      {"step.world", "tasks", &facts.tasks},
      {"step.world", "workspace", &facts.workspace},
      {"host.knowledge", "content", &facts.knowledge_content},
      {"host.browser", "content", &facts.browser_content},
      {"host.scene", "section", &facts.scene.section},
      {"host.scene", "facts", &facts.scene.facts},
      {"host.scene", "guidance", &facts.scene.guidance},
      {ac::kSessionMemoryProviderId, "checkpoint", &facts.checkpoint},
      {ac::kSessionMemoryProviderId, "notes", &facts.notes},
  }};
  for (const auto& [provider, key, field] : optional) {
    auto value = ac::optional_prompt_fact(collection.providers, provider, key);
    if (!value) return std::unexpected(projection_error(value.error()));
    *field = std::move(*value);
  }
  if (!facts.scene.section || !facts.scene.facts) facts.scene = SceneTexts{};
  const ac::ContextFact* usable = ac::lookup_context_fact(collection.providers, ac::kSessionMemoryProviderId,
                                                          "checkpoint-usable");
  facts.checkpoint_usable = usable && usable->state == ac::FactState::known && usable->value.is_boolean() &&
                            usable->value.get<bool>();
  return facts;
}

// Waits for the first of the cancellation and the timer; true when cancelled.
boost::asio::awaitable<bool> wait_or_cancelled(const util::CancellationToken& cancel,
                                               std::chrono::steady_clock::duration wait) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (cancel.is_cancelled()) co_return true;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto cancelled = cancel.cancelled();
  auto tick = timer.async_wait(boost::asio::use_awaitable);
  auto race = std::move(cancelled) || std::move(tick);
  auto raced = co_await std::move(race);
  co_return raced.index() == 0;
}

using CommitOutcome = std::variant<WorldStateSnapshot, ContextAssemblyCancelled, ContextAssemblyStale,
                                   ContextAssemblyFailure>;

boost::asio::awaitable<CommitOutcome> commit_world_state(const ContextAssemblyInput& input,
                                                         WorldStateCommitRequest request) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (;;) {
    if (input.cancel.is_cancelled()) co_return ContextAssemblyCancelled{};
    if (!deadline) deadline = std::chrono::steady_clock::now() + input.commit_deadline;
    // Awaitables are named: g++ 12 may destroy temporaries of a co_await operand twice.
    auto attempt = input.ports.commit_world_state(request);
    WorldStateCommitResult result = co_await std::move(attempt);
    switch (result.kind) {
      case WorldStateCommitResult::Kind::committed:
        co_return std::move(result.snapshot);
      case WorldStateCommitResult::Kind::stale:
        co_return ContextAssemblyStale{};
      case WorldStateCommitResult::Kind::task_failed:
        co_return failure("持久化上下文任务失败: " + result.error);
      case WorldStateCommitResult::Kind::commit_failed:
        if (result.storage_full)
          co_return ContextAssemblyFailure{std::string(kStorageFullMessage), std::string(kStorageFullCode),
                                           std::string(kStorageFullCategory), "持久化上下文失败：" + result.error};
        co_return failure("持久化上下文失败: " + result.error);
      case WorldStateCommitResult::Kind::busy:
        break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= *deadline) co_return failure("等待会话上下文提交超时；未重入采样或写入过期事实");
    const auto wait = std::min<std::chrono::steady_clock::duration>(input.commit_retry_tick, *deadline - now);
    auto waiting = wait_or_cancelled(input.cancel, wait);
    if (co_await std::move(waiting)) co_return ContextAssemblyCancelled{};
    if (std::chrono::steady_clock::now() >= *deadline)
      co_return failure("等待会话上下文提交超时；未重入采样或写入过期事实");
  }
}

agent_core::PromptInput prompt_input(const PromptFacts& facts, const TurnTexts& texts) {
  agent_core::PromptInput in;
  in.run_started_at = facts.time;
  in.work_dir = facts.work_dir;
  in.mode = facts.mode;
  in.workbench = facts.workbench;
  in.permission = facts.permission;
  in.sandbox = facts.sandbox;
  in.shell_runtime = facts.shell_runtime;
  in.language = texts.host_language_tag;
  in.user_profile = facts.user_instructions;
  in.memory = facts.memory_instructions;
  in.project = facts.project_instructions;
  in.checkpoint = facts.checkpoint;
  in.notes = facts.notes;
  in.goal = facts.goal;
  in.todos = facts.todos;
  in.tasks = facts.tasks;
  in.workspace = facts.workspace;
  in.knowledge = facts.knowledge_content;
  in.browser = facts.browser_content;
  if (facts.scene.section && facts.scene.facts)
    in.scene = agent_core::PromptScene{*facts.scene.section, *facts.scene.facts, facts.scene.guidance.value_or("")};
  std::string extra = texts.situation_block;
  if (texts.skill_suggestion && !util::is_blank(*texts.skill_suggestion)) {
    if (!extra.empty()) extra += "\n\n";
    extra += *texts.skill_suggestion;
  }
  if (!extra.empty()) in.turn_state_extra = std::move(extra);
  in.run_context_extra = texts.run_context_extra;
  in.multi_agent_note = texts.multi_agent_request;
  return in;
}

}  // namespace context_assembly_detail

namespace cad = context_assembly_detail;

std::shared_ptr<const agent_core::StaticContextProvider> ContextProviderMemo::provider(
    std::size_t index, agent_core::ProviderDescriptor descriptor, agent_core::StaticContextProvider::FactTexts facts) {
  std::shared_ptr<const agent_core::StaticContextProvider>& kept = kept_.at(index);
  if (!kept || !kept->made_from(descriptor, facts))
    kept = std::make_shared<const agent_core::StaticContextProvider>(std::move(descriptor), std::move(facts));
  return kept;
}

std::optional<std::string> world_state_anchor(std::span<const repos::MessageRecord> history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->id.empty()) continue;
    if (it->source == std::optional<std::string>("llm_compact") || it->source == std::optional<std::string>("compact_view"))
      continue;
    return it->id;
  }
  return std::nullopt;
}

boost::asio::awaitable<ContextAssemblyOutcome> assemble_turn_context(ContextAssemblyInput input) {
  namespace ac = agent_core;
  const TurnTexts& texts = input.texts;

  // 1. Knowledge binding.
  if (input.ports.check_knowledge_binding) {
    if (auto changed = input.ports.check_knowledge_binding()) co_return cad::failure(std::move(*changed));
  }
  // 2. The session's context slot, compared again by the commit.
  const std::uint64_t slot = ac::lookup_session_context_slot(input.session_id);

  // 3. Texts of the turn; the run's notes are taken for this request.
  auto goal_reading = cad::read_goal(input);
  const std::optional<std::string> goal = co_await std::move(goal_reading);
  std::vector<std::string> empty_notes;
  std::vector<std::string>& run_notes = input.loop_notes ? *input.loop_notes : empty_notes;
  run_notes.insert(run_notes.end(), texts.notes_before_take.begin(), texts.notes_before_take.end());
  std::vector<std::string> notes = std::move(run_notes);
  run_notes.clear();
  notes.insert(notes.end(), texts.notes_after_take.begin(), texts.notes_after_take.end());

  // 4. Registry.
  if (auto defect = ac::validate_identifier(input.run_id))
    co_return cad::failure("构建上下文注册表失败: " + ac::fmt_identifier_error("run id", *defect));
  ac::ContextRegistry registry(input.provider_memo ? &input.provider_memo->collected_facts() : nullptr);

  // 5. Static providers.
  std::array<cad::Pairs, kStaticProviderCount> static_facts = {{
      {{"permission", texts.permission}, {"sandbox", texts.sandbox}},
      {{"work-dir", texts.work_dir},
       {"mode", texts.mode},
       {"workbench", texts.workbench},
       {"shell-runtime", texts.shell_runtime},
       {"time", texts.time}},
      {{"user", texts.user_instructions}, {"memory", texts.memory_instructions}, {"project", texts.project_instructions}},
      {{"goal", goal},
       {"todos", input.todo_present ? input.todo_summary : std::nullopt},
       {"tasks", cad::non_empty(input.task_summary)},
       {"workspace", cad::non_empty(input.workspace_summary)}},
      {{"content", texts.knowledge_content}},
      {{"content", texts.browser_content}},
      {{"section", texts.scene.section}, {"facts", texts.scene.facts}, {"guidance", texts.scene.guidance}},
  }};
  for (std::size_t i = 0; i < cad::kStaticProviders.size(); ++i) {
    const cad::StaticSpec& spec = cad::kStaticProviders[i];
    auto descriptor = ac::describe_provider(std::string(spec.id), "1", spec.order, spec.trust, spec.role,
                                            ac::FailurePolicy::FailClosed, cad::kStaticProviderBytes);
    if (!descriptor) co_return cad::failure("注册上下文事实失败: " + descriptor.error());
    descriptor->timeout = input.provider_timeout;
    std::shared_ptr<const ac::StaticContextProvider> provider =
        input.provider_memo
            ? input.provider_memo->provider(i, std::move(*descriptor), std::move(static_facts[i]))
            : std::make_shared<const ac::StaticContextProvider>(std::move(*descriptor), std::move(static_facts[i]));
    auto registered = registry.register_provider(std::move(provider));
    if (!registered) co_return cad::failure("注册上下文事实失败: " + registered.error());
  }

  // 6. Session memory.
  if (input.ports.session_memory) {
    auto descriptor = ac::describe_provider(std::string(ac::kSessionMemoryProviderId), "1", 10,
                                            ac::TrustClass::host_context, ac::ProviderRole::Optional,
                                            ac::FailurePolicy::FailOpen, cad::kSessionMemoryBytes);
    if (!descriptor) co_return cad::failure("构建会话记忆 Provider 失败: " + descriptor.error());
    descriptor->timeout = input.provider_timeout;
    auto registered = registry.register_provider(
        std::make_shared<cad::DescribedProvider>(std::move(*descriptor), input.ports.session_memory));
    if (!registered) co_return cad::failure("注册会话记忆失败: " + registered.error());
  }

  // 7. Collection.
  // Awaitables are named: g++ 12 may destroy temporaries of a co_await operand twice.
  ac::CollectionContext collection_context{input.cancel};
  auto collecting = registry.collect(collection_context);
  auto collected = co_await std::move(collecting);
  if (!collected) co_return cad::failure("采集上下文失败: " + collected.error());
  const std::shared_ptr<const ac::ContextCollection> collection = *collected;

  // 8. Failure journal.
  cad::journal_failures(input, *collection);

  // 9 and 10. Projection.
  auto projected = cad::project_facts(*collection);
  if (!projected) co_return std::move(projected.error());
  PromptFacts facts = std::move(*projected);

  // 11. World-state snapshot.
  std::vector<std::string> delivered;
  std::optional<std::string> world_state;
  if (cad::world_state_diff_enabled(input) && input.ports.commit_world_state) {
    WorldStateCommitRequest request;
    request.session_id = input.session_id;
    request.slot = slot;
    request.collection = collection;
    request.checkpoint = facts.checkpoint;
    request.notes = facts.notes;
    request.todos = facts.todos;
    request.tasks = facts.tasks;
    for (const auto& [provider, key] : cad::kWorldStateSections) {
      if (auto missing = ac::missing_context_slot(*collection, provider, key))
        request.unavailable_sections.insert(std::move(*missing));
    }
    request.anchor_message_id = world_state_anchor(input.history);
    auto committing = cad::commit_world_state(input, std::move(request));
    cad::CommitOutcome committed = co_await std::move(committing);
    if (std::holds_alternative<ContextAssemblyStale>(committed)) {
      if (input.loop_notes) input.loop_notes->insert(input.loop_notes->begin(), notes.begin(), notes.end());
      co_return ContextAssemblyStale{};
    }
    if (auto* cancelled = std::get_if<ContextAssemblyCancelled>(&committed)) co_return *cancelled;
    if (auto* failed = std::get_if<ContextAssemblyFailure>(&committed)) co_return std::move(*failed);
    const WorldStateSnapshot& snapshot = std::get<WorldStateSnapshot>(committed);
    // The block carries the sections; the prompt repeats only those the snapshot restores.
    for (std::string_view section : {"checkpoint", "notes", "todos", "tasks"}) {
      if (snapshot.sections.contains(std::string(section)) && !snapshot.restoring.contains(std::string(section)))
        delivered.emplace_back(section);
    }
    std::string block = ac::world_state_block([&](std::string_view section) -> std::optional<std::string> {
      const auto found = snapshot.sections.find(std::string(section));
      return found == snapshot.sections.end() ? std::nullopt : std::optional<std::string>(found->second);
    });
    if (!block.empty()) world_state = std::move(block);
  }

  // 12 to 14. Capability sections for the current tools, then the system prompt.
  ac::PromptSectionRegistry sections =
      input.ports.capability_sections ? input.ports.capability_sections(input.tool_names) : ac::PromptSectionRegistry{};
  ac::AssembledSystemPrompt prompt =
      ac::assemble_system_prompt(cad::prompt_input(facts, texts), delivered, std::move(sections));

  // 15. The local calendar line and its view; 16. one view per collected provider.
  TurnContext context;
  context.system_prompt = std::move(prompt.system_text);
  context.dynamic_block = std::move(prompt.dynamic_block);
  const std::string calendar = local_calendar_text(
      input.local_calendar_date ? *input.local_calendar_date : local_calendar_date(std::chrono::system_clock::now()));
  place_local_calendar(context.system_prompt, calendar);
  if (!util::is_blank(calendar))
    context.views.push_back(
        ContextView{std::string(kLocalCalendarViewId), "1", std::make_shared<const nlohmann::json>(calendar)});
  for (const ac::CollectedProvider& provider : collection->providers)
    context.views.push_back(ContextView{"context." + provider.id, provider.version, provider.model_view});
  context.world_state_block = std::move(world_state);
  context.checkpoint_usable = facts.checkpoint_usable;
  context.notes = std::move(notes);
  context.facts = std::move(facts);
  co_return context;
}

}  // namespace hadrel::app::agent_context

#pragma GCC diagnostic pop
