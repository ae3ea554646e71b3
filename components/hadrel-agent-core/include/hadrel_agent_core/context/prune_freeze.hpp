// Prune-freeze projection: on the way to each request, old successful tool
// results are shortened without touching the stored messages — an archived
// output becomes a short pointer that keeps its envelope, any other long
// result a head-and-tail preview — and the per-session ledger
// `prune-freeze.json` records the replacements in force so the sampler can
// keep them stable. The projection is pure; the ledger reader reads a file
// and never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <hadrel_repos/message_record.hpp>

namespace hadrel::agent_core {

inline constexpr const char* kPruneFreezeEnv = "HADREL_PRUNE_FREEZE";
inline constexpr std::string_view kPruneFreezePointerText =
    "[历史工具成功结果的正文已移出当前视图；读取 fullOutputRef 可恢复归档。引用若已失效应说明缺失，不要为恢复原文重复执行原工具。]";

enum class ProjectionMode : std::uint8_t { off = 0, shadow = 1, on = 2 };

// "Off", "Shadow", "On".
std::string_view projection_mode_name(ProjectionMode mode) noexcept;

// HADREL_PRUNE_FREEZE: unset or blank on; "0", "no", "off", "false" off.
bool prune_freeze_enabled();

std::filesystem::path prune_freeze_ledger_path(const std::filesystem::path& data_root, std::string_view session_id);

struct PruneFreezeIdentity {
  std::string source_sha256;                  // "sourceSha256"
  std::optional<std::string> archive_sha256;  // "archiveSha256"
  std::string tool_name;                      // "toolName"
  std::optional<bool> tool_is_error;          // "toolIsError"
  std::string message_id;                     // "messageId"
  std::optional<std::uint64_t> original_bytes;  // "originalBytes"
  bool operator==(const PruneFreezeIdentity&) const = default;
};

struct PruneFreezeLedger {
  std::filesystem::path data_root;
  std::string session_id;
  std::map<std::string, std::string> replacements;
  std::map<std::string, PruneFreezeIdentity> identities;
  std::uint64_t updated_at = 0;
};

// A missing, unreadable or invalid file gives empty maps.
PruneFreezeLedger read_prune_freeze_ledger(const std::filesystem::path& data_root, std::string_view session_id);

// Results of these 17 tools (skills, plans, goals, tasks, questions, jobs,
// waits) are never shortened, masked or frozen.
bool is_protected_tool(std::string_view tool) noexcept;

// Tool-call id to tool name over the calls of every assistant message.
std::unordered_map<std::string, std::string> tool_call_names(const std::vector<repos::MessageRecord>& messages);

struct PruneFreezeProjection {
  std::vector<repos::MessageRecord> messages;
  std::uint64_t previewed = 0;
  std::uint64_t pointer_replaced = 0;
  std::uint64_t tokens_saved = 0;
  std::uint64_t late_replaced = 0;
  std::uint64_t late_tokens_saved = 0;
};

PruneFreezeProjection project_old_tool_outputs(const std::vector<repos::MessageRecord>& messages,
                                               ProjectionMode pointer_mode, ProjectionMode late_mode);

// The new body with the old output's envelope (or saved-output footer) and
// a retrieval hint.
std::string reproject_output(std::string_view old_text, std::string_view new_body);

// The text's receipt says the archive is complete at an absolute path.
bool has_complete_absolute_archive(std::string_view text);

}  // namespace hadrel::agent_core
