// The task state of one regular run as the tool dispatch reads and writes
// it: the run record, the run's services and shared registries, its counters
// and budget bookkeeping, the pending notes for the next model request, the
// permission memory of the run, and the ports through which the dispatch
// reaches run services that are owned by other parts of the run (a port left
// empty means the service is not available in this build; each user says how
// it degrades).
//
// Owned by the run's task (REQUIRES external synchronization), except the
// members documented as shared, which do their own locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_agent_core/budget/run_budget_tracker.hpp>
#include <hadrel_agent_core/prompt/approval_card.hpp>
#include <hadrel_agent_core/sandbox/approval_policy.hpp>
#include <hadrel_agent_runtime/lifecycle_hooks.hpp>
#include <hadrel_agent_runtime/run_admission.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_hooks/hook_runtime.hpp>
#include <hadrel_lib/agent/run/tool_output_finalisation.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_repos/run_hooks_settings.hpp>
#include <hadrel_tools_core/catalog/catalog_freeze_cache.hpp>
#include <hadrel_tools_core/types/tool_context.hpp>
#include <hadrel_tools_core/types/tool_registry.hpp>
#include <hadrel_types/shared_enums.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::core {
class CoreConnection;
}  // namespace hadrel::core

namespace hadrel::app::agent_delivery {
struct RunDeliveryState;
}  // namespace hadrel::app::agent_delivery

namespace hadrel::app::agent_run {

class FailureLedger;
// The permission rules a run read, kept while the core's rule revision holds (permission_decision.cpp).
struct StoredRuleCopy;
std::shared_ptr<StoredRuleCopy> new_stored_rule_copy();

// Whether an unattended run lets low-risk calls through the normal decision.
enum class UnattendedPolicy : std::uint8_t { refuse = 0, dont_ask = 1 };

struct RunRecord {
  std::string run_id;
  std::string session_id;
  std::int64_t generation = 0;
  types::RunSource source = types::RunSource::local;
  std::string permission_mode;  // "auto" is full access, "explore" reads only
  std::string run_mode;         // "plan" for planning runs
  bool unattended = false;            // scheduled and IM runs
  bool interactive_approval = false;  // an unattended run whose approvals go to its IM channel
  UnattendedPolicy unattended_policy = UnattendedPolicy::refuse;
  std::optional<std::string> channel_approval_target;  // where the IM channel shows approvals
  agent_core::RunSandboxSetting sandbox;
  std::string sandbox_profile_label;
  std::optional<std::string> language_tag;  // absent counts as "zh"
  // Turns on the tool-execution ledger and the failure facts; absent is off.
  std::optional<bool> durable_ledger;
  bool repeat_guard_enforced = true;
  bool repeat_guard_advisory = false;
  // Both must hold for queued steering input to interrupt a dispatch.
  bool steering_enabled = false;
  bool steering_interrupts_dispatch = false;
  std::string work_dir;
  std::string model_id;
  std::string task_text;
  std::string turn_id;
  std::optional<std::string> transcript_path;

  // Unattended without interactive approval: stopped where another run would be asked.
  bool unattended_without_approval() const noexcept { return unattended && !interactive_approval; }
  bool durable_ledger_on() const noexcept { return durable_ledger.value_or(false); }
};

struct DispatchCounters {
  std::uint32_t total_tool_calls = 0;       // saturating
  std::uint32_t arbiter_consultations = 0;
  std::uint32_t work_calls = 0;             // wrapping
  std::uint32_t substantive_calls = 0;      // saturating
  std::uint32_t failed_calls = 0;           // saturating
  std::uint32_t searches = 0;
  std::uint64_t dispatch_ms = 0;            // saturating
  std::uint32_t step_counter = 0;           // kept by the turn loop; the request key of executions
};

// The run's execution guards, shared by every dispatch task of the run.
struct ExecutionGuards {
  std::mutex started_mutex;
  std::set<std::pair<std::uint64_t, std::string>> started;  // (request key, call id)
  std::mutex observed_mutex;
  std::set<std::pair<std::uint32_t, std::string>> observed;  // (step counter, call id)
};

// What the repeat detection says of one call: notes for the model, a stop
// already decided at this call, a loop notice.
struct RepeatFacts {
  std::vector<std::string> extra_notes;
  std::optional<std::string> stop_text;
  std::optional<std::string> notice_text;
};
// The loop detection of the turn facts beyond the recent signatures.
class RepeatDetector {
 public:
  virtual ~RepeatDetector() = default;
  virtual RepeatFacts record(std::string_view tool_name, std::string_view argument_text) = 0;
  // A result the facts already hold for such a call, replayed instead of running it.
  virtual std::optional<std::string> replay(std::string_view tool_name, std::string_view argument_text) const = 0;
  virtual void reset() = 0;
};
struct TurnFacts {
  std::vector<std::string> recent_signatures;  // newest last
  // None: signatures only, facts without notes, notices or replays.
  std::shared_ptr<RepeatDetector> detector;
};

// What the result follow-ups keep across the run's calls (paths lower-cased).
struct FollowUpFacts {
  std::map<std::string, std::uint32_t> writes;  // saturating
  std::map<std::string, std::uint32_t> edits;   // saturating
  std::uint32_t questions = 0;                  // saturating
  bool rewrite_note_given = false;
  bool edit_note_given = false;
  bool question_note_given = false;
  SearchFreshness search;
  // One-shot flags of the delivery guidance: the first office/effectful note
  // (shared by its two rows), the note on office files under outputs/, the
  // document/action-continuity note (shared by its two texts), "[调研]".
  bool delivery_note_given = false;
  bool outputs_office_note_given = false;
  bool continuity_note_given = false;
  bool search_note_given = false;
  // The number of searches the user's goal asks for; none when it names none.
  std::optional<std::uint32_t> requested_searches;
  // The run used an office skill or script, or its goal asks for an office document.
  bool office = false;
  // Files named in the session's user messages and attachments, in order.
  std::vector<std::string> user_paths;
  // Skills in use (sorted ids) and the one skill reminder of the run.
  std::set<std::string> skills_in_use;
  bool skill_reminder_given = false;
  // Skills whose note was given after a call touched one of their files.
  std::set<std::string> skill_notes_given;
  // The attachment paths the run may read, and whether one was read or the note given.
  std::vector<std::string> attachment_paths;
  bool attachment_read = false;
  bool attachment_note_given = false;
  // The speed gesture (/short, /draft) and the lean quality level of the run.
  bool speed_gesture = false;
  bool lean_quality = false;
  bool quality_note_given = false;
};

enum class CheckpointStatus : std::uint8_t { written, nop_usable, nop_missing, failed, wait_timed_out, stale_generation };

// The question and answer of a side call to the run's model (system prompt, user text).
struct SideCompletionRequest {
  std::string system_prompt;
  std::string user_text;
  double temperature = 0.2;
  std::uint32_t max_tokens = 220;
};

// An installed skill a call touched, as the skill catalogue registers it.
struct UsedSkill {
  std::string id;
  std::string directory;
  std::string note;
};

// Services of the run that other parts of the run own. Each may be empty.
struct RunPorts {
  // The session checkpoint writer; empty answers "Failed".
  std::function<boost::asio::awaitable<CheckpointStatus>()> write_session_checkpoint;
  // Whether the session has a usable checkpoint; empty answers false.
  std::function<bool()> session_checkpoint_usable;
  // A side completion of the run's model with its provider headers; empty: no answer.
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(SideCompletionRequest)> side_completion;
  // Queued steering input moved into the conversation; true when some was applied. Empty: none.
  std::function<boost::asio::awaitable<std::expected<bool, std::string>>()> apply_steering_input;
  // The run's session_stats event; empty: none is published from the dispatch.
  std::function<void()> publish_session_stats;
  // The loop arbiter's judgement of a suspected loop (suspicion word, summary); true means stop.
  // Empty: the run goes on, as a side judgement that fails does.
  std::function<boost::asio::awaitable<bool>(std::string, std::string)> judge_loop;
  // The planning state's record of a non-planning call ("inspect:{tool}"). When it
  // moved the state so that the run row must change, answers how to put the
  // state back should the row not be confirmed. Empty: none is kept.
  std::function<std::optional<std::function<void()>>(std::string_view)> record_reconnaissance;
  // The installed skill whose folder holds a path, registered as used by the
  // run: (skill id, folder, note). Empty: no skill catalogue, none.
  std::function<std::optional<UsedSkill>(std::string_view)> use_skill_at_path;
  // The ids of the installed skills. Empty: none.
  std::function<std::vector<std::string>()> installed_skill_ids;
  // The office skills used since the last real user message, first seen first. Empty: none.
  std::function<std::vector<std::string>()> office_skill_digest;
  // The run's current to-do list, read under the run's lock. Empty: the run keeps none.
  std::function<std::optional<nlohmann::json>()> current_todos;
  // Whether a skill supports the speed gesture. Empty: none does.
  std::function<bool(std::string_view)> skill_supports_speed;
  // The finish delivery step: registers the run's delivery candidates and
  // harvests result texts; the number added, or its failure message (code
  // "DELIVERY_UNVERIFIED"). Empty: nothing to register, 0 added.
  std::function<boost::asio::awaitable<std::expected<std::size_t, std::string>>()> finish_delivery;
  // Whether the run's inner browser loop is ready for browser_advance; empty: not ready.
  std::function<bool()> browser_advance_ready;
};

struct RegularTaskState {
  RunRecord run;
  util::CancellationToken cancel;
  std::shared_ptr<agent_runtime::RunEventSink> events;
  std::shared_ptr<core::CoreConnection> store;  // the shared main-store connection

  // Tools: the registry, the frozen specifications of the turn, the base context.
  std::shared_ptr<const tools_core::ToolRegistry> registry;
  // Shared with the turn's request shaping, so an unchanged table is recognised by its pointer.
  std::shared_ptr<const std::vector<llm::LlmToolDef>> frozen_specs =
      std::make_shared<const std::vector<llm::LlmToolDef>>();
  // The frozen catalogue of the last tool table, reused while the table is unchanged.
  tools_core::CatalogFreezeCache catalog_cache;
  tools_core::ToolContext base_context;

  // The model's completion of this turn.
  llm::LlmCompletion completion;
  std::optional<std::string> assistant_message_id;

  // Hooks.
  std::vector<repos::ToolHookRule> tool_hooks;
  std::shared_ptr<const hooks::PluginHookSet> plugin_hooks;
  std::shared_ptr<agent_runtime::LifecycleHookRegistry> lifecycle_hooks;
  std::shared_ptr<ExecutionGuards> execution_guards = std::make_shared<ExecutionGuards>();

  // Images tools attached for the next model request (taken by the request's vision routing).
  std::vector<tools_core::ToolImageAttachment> pending_images;

  // Notes the next model request carries, and the detail text kept beside them.
  std::vector<std::string> system_notes;
  std::optional<std::string> notes_detail;

  DispatchCounters counters;
  bool finish_requested = false;
  TurnFacts turn_facts;
  FollowUpFacts follow_ups;

  // Budget.
  agent_core::RunBudgetTracker budget_tracker;
  agent_core::RunBudgetLimits budget_limits;
  bool soft_checkpoint_done = false;
  std::optional<std::uint32_t> budget_checkpoint_turn;  // the turn count when the soft checkpoint was taken
  bool hard_line_reported = false;

  // Permission memory of the run.
  std::set<std::string> session_grants;
  std::shared_ptr<StoredRuleCopy> stored_rules = new_stored_rule_copy();  // shared
  std::set<std::string> denied_targets;  // entries "<key>\0<path>", "*\0<path>", "<key>\0tool:<name>"
  nlohmann::json sampling_overrides = nlohmann::json::object();

  // Neighbouring services.
  std::shared_ptr<const agent_core::ApprovalPolicy> approval_policy = agent_core::unavailable_approval_policy();
  std::shared_ptr<const agent_core::ApprovalCardBuilder> approval_cards =
      agent_core::unavailable_approval_card_builder();
  std::shared_ptr<agent_runtime::RunAdmission> admission;  // null: the run holds no admission permit
  // The session failure ledger; null: the process-wide one.
  std::shared_ptr<FailureLedger> failure_ledger;
  // The run's delivered files and pending artifacts, kept across loop passes; null: none are tracked.
  std::shared_ptr<agent_delivery::RunDeliveryState> delivery;
  RunPorts ports;
};

}  // namespace hadrel::app::agent_run
