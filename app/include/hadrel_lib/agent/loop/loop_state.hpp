// The loop state of one run as the turn loop reads and writes it: the run's
// task state (the production host's RegularTaskState, absent on a test host),
// the run's lifecycle hook registry, the step and dispatch counters, the
// finish and delivery fields, the per-run turn record shared with the run's
// main task, and the services of the loop that other parts of the run own.
// Each service is a narrow seam; an empty one passes its step through as
// its comment says, or answers NOT_AVAILABLE_IN_BUILD where nothing honest
// can stand in for it.
//
// Owned by the run's loop set-up and borrowed by the driver (REQUIRES external
// synchronization), except TurnRecord, whose items do their own locking.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <hadrel_agent_core/context/request_message_memo.hpp>
#include <hadrel_agent_core/model/model_selection.hpp>
#include <hadrel_agent_core/policy/stop_evaluation.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_lib/agent/context/capability_guidance.hpp>
#include <hadrel_lib/agent/context/context_assembly.hpp>
#include <hadrel_lib/agent/context/turn_facts.hpp>
#include <hadrel_lib/agent/loop/run_lifecycle.hpp>
#include <hadrel_lib/agent/loop/sample_state.hpp>
#include <hadrel_lib/agent/run/model_call.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_repos/message_history_delta.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_repos/run_hints.hpp>
#include <hadrel_types/plan_checks.hpp>
#include <hadrel_types/shared_enums.hpp>

namespace hadrel::product_shell::plugins {
struct AgentComposition;
}  // namespace hadrel::product_shell::plugins

namespace hadrel::app::agent_vision {
struct VisionRunState;
}  // namespace hadrel::app::agent_vision

namespace hadrel::app::agent_compaction {
struct CompactionState;
}

namespace hadrel::app::agent_loop {

struct ModelPhaseState;

// The verdicts of the driver's own two yields of the sampling step.
inline constexpr std::uint8_t kVerdictInterrupted = 11;
inline constexpr std::uint8_t kVerdictUnexpectedYield = 12;

inline constexpr std::string_view kNotAvailableCode = "NOT_AVAILABLE_IN_BUILD";

// A failure that ends a step or a turn.
struct LoopFailure {
  enum class Kind : std::uint8_t { interrupted, cancelled, message, coded };
  Kind kind = Kind::message;
  std::string code;     // coded only
  std::string message;
  std::optional<std::string> error_kind;  // the model error kind word, when one caused it
  std::optional<std::string> detail;      // reason or detail text
  std::optional<std::string> category;    // "storage_full", ...
  bool retryable = false;

  static LoopFailure interrupted() { return {Kind::interrupted, {}, {}, {}, {}, {}, false}; }
  static LoopFailure cancelled() { return {Kind::cancelled, {}, {}, {}, {}, {}, false}; }
  static LoopFailure plain(std::string message) { return {Kind::message, {}, std::move(message), {}, {}, {}, false}; }
  static LoopFailure coded(std::string code, std::string message) {
    return {Kind::coded, std::move(code), std::move(message), {}, {}, {}, false};
  }
  bool operator==(const LoopFailure&) const = default;
};

// Awaits `task` and moves its result into `out`, so that a large result never
// occupies a slot of the awaiting coroutine's frame.
template <class T>
boost::asio::awaitable<void> await_into(boost::asio::awaitable<T> task, T& out) {
  out = co_await std::move(task);
}

// "NOT_AVAILABLE_IN_BUILD": <what> is not available in this build.
LoopFailure not_available(std::string_view what);

// The model's message of one step with what the request reported.
struct StepCompletion {
  std::string text;       // visible text, internal blocks removed
  std::string raw_text;   // as the model wrote it
  std::string reasoning;
  std::vector<llm::LlmToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  llm::LlmUsage usage;
  std::optional<nlohmann::json> extras;
  bool context_compacted = false;
};

// The result of one sampling step.
struct SampleCompletion {
  StepCompletion completion;
};
struct SampleAgain {};
struct SampleInterrupted {};
struct SampleEnded {
  LoopFailure failure;  // cancelled, a message, or coded
};
// Anything else a step may yield; the driver does not accept it.
struct SampleYielded {};
using SampleOutcome = std::variant<SampleCompletion, SampleAgain, SampleInterrupted, SampleEnded, SampleYielded>;

// What the dispatch of one step's tool calls reports.
struct DispatchFlags {
  bool settle = false;    // run the step settlement next
  bool finished = false;  // the finish tool completed
};

// Proceed (or stop) with a verdict, or a run error.
struct StepSettlement {
  bool proceed = false;
  agent_core::StopVerdict verdict = agent_core::StopVerdict::ModelStop;
};
using SettlementResult = std::expected<StepSettlement, LoopFailure>;

struct LoopCompleted {
  bool ended = true;  // false: drained input or a continuation keeps the run going
};
struct LoopInterrupted {};
struct LoopFailed {
  LoopFailure failure;
};
using LoopResult = std::variant<LoopCompleted, LoopInterrupted, LoopFailed>;

// The document kinds of delivered files, by lower-cased extension.
enum class DeliveryKind : std::uint8_t { docx = 0, xlsx = 1, pptx = 2, pdf = 3 };
std::string_view delivery_kind_word(DeliveryKind kind) noexcept;
std::optional<DeliveryKind> delivery_kind_of(std::string_view path);

// The turn summary the driver stores after every verdict.
struct TurnSummary {
  std::string status;  // "confirmed", "unconfirmed" or "none"
  std::uint32_t primary_deliverables = 0;
  std::uint32_t steps = 0;
  bool finish_called = false;
  bool confirmation_requested = false;
  std::vector<std::string> touched_paths;
  std::vector<std::string> delivery_targets;
};

// An optional continuation text and its mode: 0 with the text, 1 after a
// steer drain, 2 after a follow-up drain.
struct ContinuationSlot {
  std::optional<std::string> text;
  std::uint8_t mode = 0;
};

// The run's turn record, shared with the run's main task; each item behind its own lock.
class TurnRecord {
 public:
  void set_last_verdict(std::string word);
  std::optional<std::string> last_verdict() const;
  void set_summary(TurnSummary summary);
  std::optional<TurnSummary> summary() const;
  bool goal_idle() const;
  void set_goal_idle(bool value);
  bool idle_claimed() const;
  void set_idle_claimed(bool value);
  void set_continuation(ContinuationSlot slot);
  // Takes the slot, leaving it empty.
  std::optional<ContinuationSlot> take_continuation();

 private:
  mutable std::mutex verdict_mutex_;
  std::optional<std::string> last_verdict_;
  mutable std::mutex summary_mutex_;
  std::optional<TurnSummary> summary_;
  mutable std::mutex goal_mutex_;
  bool goal_idle_ = false;
  mutable std::mutex claim_mutex_;
  bool idle_claimed_ = false;
  mutable std::mutex slot_mutex_;
  std::optional<ContinuationSlot> slot_;
};

// The three result lists of a plugin hook event.
struct HookLists {
  std::vector<std::string> contexts;
  std::vector<std::string> notifications;
  std::vector<std::string> diagnostics;
};

// What the context assembly gives one request.
struct TurnContext {
  std::string system_prompt;
  std::vector<std::string> notes;  // this request's loop notes
  std::vector<agent_context::ContextView> views;
};
struct ContextStale {};
using ContextOutcome = std::variant<TurnContext, ContextStale, LoopFailure>;

// A drain of queued input: how many items it moved and whether the queue reported next_turn.
struct DrainResult {
  std::uint32_t items = 0;
  bool next_turn = false;
};
enum class DrainMode : std::uint8_t { steer = 0, follow_up = 1 };

// The delivery check of the end of a turn: at most one finding, or a failure.
struct DeliveryFinding {
  LoopFailure failure;
};
using DeliveryCheck = std::expected<std::optional<DeliveryFinding>, LoopFailure>;

// The planning settlement of an ended run, once written (the driver emits planning_updated).
struct PlanningSettlement {
  std::string decision;  // "planned" or "direct"
  types::PlanningState state = types::PlanningState::settled;
  std::optional<types::PlanSpecV2> plan;
  std::optional<std::string> reason;
};

// The pending-child wait of a stop with continue_pending_work.
struct ChildrenSettled {
  std::uint32_t settled = 0;
};

struct LoopState;

// Services of the loop owned by other parts of the run.
struct LoopServices {
  // Fires a lifecycle point of the run through the run's own registry; empty:
  // the loop state's lifecycle (none: no point fires).
  std::function<boost::asio::awaitable<void>(LifecyclePoint)> fire_lifecycle_point;
  // The tools the request offers. Empty: the run's tool exposure over its registry.
  std::function<std::vector<llm::LlmToolDef>(LoopState&)> expose_tools;
  // The request's context. Empty: the loop state's system prompt and the run's taken notes.
  std::function<boost::asio::awaitable<ContextOutcome>(LoopState&)> assemble_context;
  // The pause gate; an error text ends the step. Empty: the run is active unless cancelled.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(LoopState&)> wait_until_run_active;
  // The steps of a sample that other parts own, each passing through when
  // empty: model phases, environment facts, turn context notes and prompt
  // hooks, planning step, pruning and compaction, vision routing. A value ends the step.
  std::vector<std::function<boost::asio::awaitable<std::optional<SampleOutcome>>(LoopState&)>> before_request;
  // The tool dispatch pipeline. Empty: the run's dispatch over its task state.
  std::function<boost::asio::awaitable<std::expected<DispatchFlags, LoopFailure>>(LoopState&,
                                                                                 const std::vector<llm::LlmToolCall>&)>
      dispatch_tools;
  // Plugin hooks of "Stop" and "Interrupt" with their payload. Empty: no plugin hook is installed.
  std::function<boost::asio::awaitable<HookLists>(LoopState&, std::string_view event, nlohmann::json payload)>
      run_plugin_hooks;
  // Delivery registration, verification and audit of the end of a turn. Empty:
  // nothing to check without required deliveries; NOT_AVAILABLE_IN_BUILD with them.
  std::function<boost::asio::awaitable<DeliveryCheck>(LoopState&)> check_deliveries;
  // Verifies one requested document kind. Empty: NOT_AVAILABLE_IN_BUILD.
  std::function<std::expected<void, LoopFailure>(LoopState&, DeliveryKind)> verify_requested_kind;
  // Whether the artifact ledger holds a current, non-empty snapshot list. Empty: false.
  std::function<bool(LoopState&)> ledger_complete;
  // The required delivery kinds of the artifact ledger. Empty: none.
  std::function<std::set<DeliveryKind>(LoopState&)> required_kinds;
  // Whether a delivery target of a document kind exists as a non-empty file. Empty: the workspace check.
  std::function<bool(LoopState&, const std::set<DeliveryKind>&)> targets_written;
  // Drains queued input. Empty: NOT_AVAILABLE_IN_BUILD when the run accepts queued input.
  std::function<boost::asio::awaitable<std::expected<DrainResult, LoopFailure>>(LoopState&, DrainMode)> drain_input;
  // Settles and writes the run's planning state. Empty: there is no planning record, nothing to settle.
  std::function<boost::asio::awaitable<std::expected<std::optional<PlanningSettlement>, LoopFailure>>(LoopState&)>
      settle_planning;
  // Waits for pending child runs and jobs. Empty: with nothing pending 0 settled, else NOT_AVAILABLE_IN_BUILD.
  std::function<boost::asio::awaitable<std::expected<ChildrenSettled, LoopFailure>>(LoopState&)>
      settle_pending_children;
  // Whether the run has background jobs that are not settled, or child runs pending. Empty: none.
  std::function<bool(LoopState&)> has_unsettled_jobs;
  std::function<bool(LoopState&)> has_pending_children;
  // The primary deliverables among the delivered files. Empty: none counted.
  std::function<std::uint32_t(LoopState&)> count_primary_deliverables;
};

struct LoopState {
  agent_run::RegularTaskState* task = nullptr;  // the production host's state; none on a test host
  std::shared_ptr<RunLifecycle> lifecycle;
  // A test host answers each step with the next prepared outcome.
  std::optional<std::deque<SampleOutcome>> test_outcomes;

  // The model call: the run's candidates and the call's context (sink, notes and token are set per call).
  std::vector<agent_core::ModelSelection> candidates;
  std::optional<agent_core::ModelSelection> model_override;
  agent_run::ModelCallContext model_call;
  // Each history record's request message, kept from one request build to the next.
  std::shared_ptr<agent_core::RequestMessageMemo> message_memo = std::make_shared<agent_core::RequestMessageMemo>();
  std::string system_prompt;
  std::uint64_t catalog_generation = 0;  // of the last request's tool table

  // What the context assembly reads of the run besides its task state.
  agent_context::SandboxFactInput sandbox_facts;
  std::string workbench;
  std::string shell_runtime;
  std::string host_language;
  std::optional<std::string> previous_turn_status;
  std::optional<repos::RunHints> run_hints;  // the run's own hints
  // The run's user and memory context, gathered by loop setup.
  std::optional<std::string> user_instructions;
  std::optional<std::string> memory_instructions;
  // The tool names of the request being assembled, and the context views of the last request.
  std::vector<std::string> tool_names;
  std::vector<agent_context::ContextView> context_views;
  // What the last request's context assembly made of its providers, reused while their facts stay the same.
  agent_context::ContextProviderMemo provider_memo;
  // The run's own activation flags of the capability guidance (the per-request ones are added to them).
  agent_context::CapabilityFlags capability_flags;
  // The run's agent composition; none: requests carry no capability guidance.
  std::shared_ptr<const product_shell::plugins::AgentComposition> agent_composition;

  std::uint32_t step_counter = 0;  // mirrored into the task state's counters
  std::uint32_t dispatch_counter = 0;
  std::optional<std::string> last_assistant_message_id;
  // A step with tool calls stores its assistant message in the store job of its
  // usage row; the message's id (or the append's error) waits here for the step.
  std::optional<std::expected<std::string, db::DbError>> stored_step_message;
  std::optional<DispatchFlags> stored_dispatch_outcome;
  bool step_open = false;

  // The history as last loaded and the act_ui argument overrides of the run.
  std::vector<repos::MessageRecord> history;
  // The session's messages as last read from the store and where they stand
  // there (refresh_history copies them into `history`, which a step may
  // rewrite); reset the mark to read the whole history again.
  std::vector<repos::MessageRecord> stored_history;
  std::optional<repos::MessageHistoryMark> history_mark;
  // The session's goal as the last history refresh read it: the turn's context
  // and its pressure checks share this one read.
  std::optional<std::string> session_goal;
  std::vector<std::pair<std::string, std::string>> act_ui_arguments;  // call id, argument text
  bool context_compacted = false;
  SampleState sample;
  // What pruning and compaction keep from one request to the next; none: the history goes as loaded.
  std::shared_ptr<agent_compaction::CompactionState> compaction;

  std::string final_assistant_text;
  std::string current_model_id;
  bool finish_called = false;
  std::string finish_text;
  std::vector<std::string> touched_paths;
  std::vector<std::string> delivery_targets;
  std::vector<std::string> delivered_files;
  std::vector<std::string> required_deliveries;
  std::set<DeliveryKind> requested_kinds;
  bool goal_requested = false;
  bool goal_pinned = false;
  bool confirmation_requested = false;
  bool accepts_queued_input = false;
  bool planning_enabled = true;
  bool pending_children_flag = false;
  bool pending_jobs_flag = false;
  // Three per-turn fields the set-up reads after the driver; cleared when queued input was drained.
  std::uint32_t turn_count = 0;
  std::uint64_t turn_value = 0;
  bool turn_flag = false;

  // Nudge counters, mirrored from the run's; the nudges queued without a task state.
  agent_core::StopNudgeCounters counters;
  std::vector<std::string> nudges;
  bool post_compaction = false;
  std::shared_ptr<agent_vision::VisionRunState> vision;  // images and the vision side-car of the run
  std::shared_ptr<ModelPhaseState> phases;                // none: the run's model never changes phase
  std::deque<std::string> recent_prompt_keys;             // user messages whose prompt hooks ran, newest last
  bool speed_note_given = false;                          // the speed-gesture note, once per run

  std::shared_ptr<TurnRecord> turn_record = std::make_shared<TurnRecord>();
  LoopServices services;

  // The run carries a lifecycle hook registry.
  bool has_lifecycle() const { return lifecycle || services.fire_lifecycle_point; }

  // From the task state, else empty.
  std::string run_id() const;
  std::string session_id() const;
  std::string run_mode() const;
  std::shared_ptr<agent_runtime::RunEventSink> sink() const;
  // The run's pending notes: the task state's, else the loop notes below.
  std::vector<std::string>& notes();
  std::vector<std::string> loop_notes;
};

// Fires the point when the run has a lifecycle registry; the hooks' outcome never reaches the caller.
boost::asio::awaitable<void> fire_lifecycle_point(LoopState& state, LifecyclePoint point);

}  // namespace hadrel::app::agent_loop
