// Context assembly of one model request: the run's facts pass through a fresh
// context-provider registry (seven fail-closed static providers and the
// fail-open session memory), are collected concurrently under their budgets
// and time-outs, projected into the system prompt's facts, committed as the
// session's world-state snapshot and rendered into the system prompt, the
// context views and the world-state block. A fail-open provider that fails or
// times out only leaves its facts out and is journalled.
//
// One assembly per request, run on the run's task; it borrows its input for
// the whole call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_agent_core/context/context_providers.hpp>
#include <hadrel_agent_core/prompt/section_registry.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::core {
class CoreConnection;
}  // namespace hadrel::core

namespace hadrel::app::agent_context {

inline constexpr std::string_view kGoalAccountingNote =
    "（记账目标：以磁盘产物为准，Turn 结束不等于完成。办公交付须有非空 docx/xlsx/pptx/pdf。无法完成时 set_goal clear "
    "并向用户说明。）";
inline constexpr std::string_view kProviderFailedJournalKind = "context.provider_failed";
inline constexpr std::string_view kStorageFullCode = "STORAGE_FULL";
inline constexpr std::string_view kStorageFullCategory = "storage_full";
inline constexpr std::string_view kStorageFullMessage =
    "本机磁盘空间不足，无法继续保存本次处理结果。请先清理系统盘或 Tolvane 数据所在磁盘以释放空间，再重试；"
    "请保留聊天记录和已生成文件";

// The value is shared with the collection that made it and never changes.
struct ContextView {
  std::string id;
  std::string version;
  std::shared_ptr<const nlohmann::json> value;
};

inline constexpr std::size_t kStaticProviderCount = 7;

// What the run's last assembly made of its providers: a static provider made
// from the same descriptor and facts is registered again as it stands, and
// collected facts the same as last time are checked as then; either way the
// model view is shared. Owned by the run; used by one assembly at a time.
class ContextProviderMemo {
 public:
  // The kept provider of slot `index` (< kStaticProviderCount) when made from
  // these, else a new one, kept from now on.
  std::shared_ptr<const agent_core::StaticContextProvider> provider(std::size_t index,
                                                                    agent_core::ProviderDescriptor descriptor,
                                                                    agent_core::StaticContextProvider::FactTexts facts);
  agent_core::CheckedFactsMemo& collected_facts() { return collected_; }

 private:
  std::array<std::shared_ptr<const agent_core::StaticContextProvider>, kStaticProviderCount> kept_;
  agent_core::CheckedFactsMemo collected_;
};

// The scene the desktop shell supplied; kept only with a section and facts.
struct SceneTexts {
  std::optional<std::string> section;
  std::optional<std::string> facts;
  std::optional<std::string> guidance;
};

// The texts of the turn that the sampling step prepares: the security and
// environment facts (all seven required), the run's instructions and host
// contents, the situation texts, and the loop notes it adds before and after
// the run's notes are taken.
struct TurnTexts {
  std::optional<std::string> permission;
  std::optional<std::string> sandbox;
  std::optional<std::string> work_dir;
  std::optional<std::string> mode;
  std::optional<std::string> workbench;
  std::optional<std::string> shell_runtime;
  std::optional<std::string> time;
  std::optional<std::string> user_instructions;
  std::optional<std::string> memory_instructions;
  std::optional<std::string> project_instructions;
  std::optional<std::string> knowledge_content;
  std::optional<std::string> browser_content;
  SceneTexts scene;
  std::vector<std::string> notes_before_take;  // planning contract, background-job notices
  std::vector<std::string> notes_after_take;   // browser lines, decision suggestions
  std::string situation_block;
  std::optional<std::string> skill_suggestion;
  std::string host_language_tag = "und";
  bool multi_agent_request = false;
  std::optional<std::string> run_context_extra;  // passed to the system prompt unchanged
};

// The facts the system prompt is rendered from, read back from the collection.
struct PromptFacts {
  std::string permission;
  std::string sandbox;
  std::string work_dir;
  std::string mode;
  std::string workbench;
  std::string shell_runtime;
  std::string time;
  std::optional<std::string> user_instructions;
  std::optional<std::string> memory_instructions;
  std::optional<std::string> project_instructions;
  std::optional<std::string> goal;
  std::optional<std::string> todos;
  std::optional<std::string> tasks;
  std::optional<std::string> workspace;
  std::optional<std::string> knowledge_content;
  std::optional<std::string> browser_content;
  SceneTexts scene;
  std::optional<std::string> checkpoint;
  std::optional<std::string> notes;
  bool checkpoint_usable = false;
};

// The world-state commit of the session's context journal.
struct WorldStateCommitRequest {
  std::string session_id;
  std::uint64_t slot = 0;  // the session's context slot as looked up before collection
  std::shared_ptr<const agent_core::ContextCollection> collection;
  std::optional<std::string> checkpoint;
  std::optional<std::string> notes;
  std::optional<std::string> todos;
  std::optional<std::string> tasks;
  std::set<std::string> unavailable_sections;
  std::optional<std::string> anchor_message_id;
};

struct WorldStateSnapshot {
  std::map<std::string, std::string> sections;  // "checkpoint", "notes", "todos", "tasks"
  std::set<std::string> restoring;              // sections the snapshot restores
};

struct WorldStateCommitResult {
  enum class Kind : std::uint8_t { committed, busy, stale, task_failed, commit_failed };
  Kind kind = Kind::committed;
  WorldStateSnapshot snapshot;  // committed only
  std::string error;            // the failed kinds
  bool storage_full = false;    // commit_failed: the store's disk is full
};

using WorldStateCommitter = std::function<boost::asio::awaitable<WorldStateCommitResult>(WorldStateCommitRequest)>;

// Services of other parts of the run. Each may be empty.
struct ContextAssemblyPorts {
  // The knowledge binding's check: an error message when its permissions
  // changed. Empty: the run is not bound to knowledge sources.
  std::function<std::optional<std::string>()> check_knowledge_binding;
  // The session-memory provider. None: this build keeps no session memory,
  // so checkpoint and notes are absent.
  std::shared_ptr<const agent_core::ContextProvider> session_memory;
  // The world-state commit. Empty: the session context journal is not kept in
  // this build; the assembly then commits nothing and has no world-state block.
  WorldStateCommitter commit_world_state;
  // The capability guidance sections for the run's current tool names.
  std::function<agent_core::PromptSectionRegistry(std::span<const std::string> tool_names)> capability_sections;
};

struct ContextAssemblyInput {
  std::string run_id;
  std::string session_id;
  util::CancellationToken cancel;
  // Goal reads and the failure journal; none: no goal, nothing journalled.
  std::shared_ptr<core::CoreConnection> store;
  // The session's goal as the turn already read it; null: the assembly reads it.
  const std::optional<std::string>* session_goal = nullptr;
  std::span<const repos::MessageRecord> history;
  // The run's loop notes: taken for this request, put back when the assembly is stale.
  std::vector<std::string>* loop_notes = nullptr;
  // What the run's last assembly made of its providers; null: all made afresh.
  ContextProviderMemo* provider_memo = nullptr;
  std::span<const std::string> tool_names;
  std::optional<std::string> todo_summary;
  bool todo_present = false;
  std::string task_summary;
  std::string workspace_summary;
  TurnTexts texts;
  ContextAssemblyPorts ports;
  std::chrono::milliseconds provider_timeout = agent_core::kProviderTimeout;
  std::chrono::milliseconds commit_deadline = std::chrono::seconds(120);
  std::chrono::milliseconds commit_retry_tick = std::chrono::milliseconds(25);
  // The local date of the calendar line; none: today in the local time zone.
  std::optional<std::string> local_calendar_date;
  // None: HADREL_WORLD_STATE_DIFF decides (on unless "0", "no", "off", "false").
  std::optional<bool> world_state_diff;
};

struct TurnContext {
  std::string system_prompt;
  std::string dynamic_block;  // the turn tier of the system prompt
  std::vector<ContextView> views;
  std::optional<std::string> world_state_block;
  bool checkpoint_usable = false;
  std::vector<std::string> notes;
  PromptFacts facts;
};

struct ContextAssemblyCancelled {};
struct ContextAssemblyStale {};
struct ContextAssemblyFailure {
  std::string message;
  std::optional<std::string> code;  // "STORAGE_FULL" for a full disk
  std::optional<std::string> category;
  std::optional<std::string> detail;
};

using ContextAssemblyOutcome =
    std::variant<TurnContext, ContextAssemblyCancelled, ContextAssemblyStale, ContextAssemblyFailure>;

boost::asio::awaitable<ContextAssemblyOutcome> assemble_turn_context(ContextAssemblyInput input);

// The newest message with an id that is not a compaction record.
std::optional<std::string> world_state_anchor(std::span<const repos::MessageRecord> history);

}  // namespace hadrel::app::agent_context
