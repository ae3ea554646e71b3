// The small operations of a run's set-up: the run's mode class, the path
// grants of the memory store and the session's user-context file, the one-time
// clean-up of archived tool outputs, the recent user texts, the gateway's model
// ids, and the tool-call keys already in the run's history. Safe for concurrent use.
#pragma once

#include <hadrel_util/task_spawner.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::agent_core {
class GuardedPathList;
}
namespace hadrel::repos {
struct MessageRecord;
struct ToolCall;
}

namespace hadrel::app::agent_setup {

enum class RunModeClass : std::uint8_t { standard = 0, auto_ = 1, plan = 2, restricted = 3 };

// "plan" run mode, else the restricted flag, else the "auto" permission mode; exact texts.
RunModeClass run_mode_class(std::string_view permission_mode, std::string_view run_mode, bool restricted);

// The memory store's entries under the storage root, in this order.
const std::vector<std::string_view>& memory_store_entries();
void grant_memory_store_paths(agent_core::GuardedPathList& grants, const std::filesystem::path& storage_root);
// sessions/<id>/user-context.jsonl and its ".tmp" sibling.
void grant_user_context_paths(agent_core::GuardedPathList& grants, const std::filesystem::path& storage_root,
                              std::string_view session_id);

inline constexpr std::string_view kToolOutputGcTask = "run-tool-output-gc";
inline constexpr std::string_view kToolOutputGcRefused = "[tool-output-gc] 后台任务未启动: ";
inline constexpr std::chrono::seconds kToolOutputMaxAge{604800};
inline constexpr std::uint64_t kToolOutputSessionBytes = 209715200;

// Deletes each session's archived tool outputs older than seven days, then the
// oldest until the session's archives hold at most 200 MiB. Blocks.
void collect_tool_output_garbage(const std::filesystem::path& storage_root,
                                 std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

// Starts the clean-up once on the blocking pool under "run-tool-output-gc"; the spawner's error when it is closed.
std::expected<std::uint64_t, util::SpawnError> spawn_tool_output_gc(util::TaskSpawner& spawner,
                                                                     std::filesystem::path storage_root);

// The run set-up's housekeeping of its storage root: the tool-output clean-up
// started (a refusal is written to standard error) and stale job pid files removed.
void start_run_housekeeping(const std::filesystem::path& storage_root, std::optional<util::TaskSpawner> spawner);

// Texts of the newest user-authored messages, newest first, without `excluded`, at most `limit`.
std::vector<std::string> recent_user_texts(const std::vector<repos::MessageRecord>& messages, std::size_t limit,
                                           const std::optional<std::string>& excluded);

// The cached gateway model ids for the stored gateway key; empty without a key or a fresh list.
std::vector<std::string> load_velmora_model_ids();

// Ids of the given tool calls and of the tool calls of the run's own stored messages.
std::set<std::string> collect_run_tool_call_keys(const std::vector<repos::ToolCall>& tool_calls,
                                                 const std::vector<repos::MessageRecord>& messages,
                                                 std::string_view run_id);

struct PendingRecordRef {
  std::string kind;
  std::optional<std::string> run_id;
};
// A "tool" record of this run.
bool is_run_tool_record(std::string_view run_id, const PendingRecordRef& record);

}  // namespace hadrel::app::agent_setup
