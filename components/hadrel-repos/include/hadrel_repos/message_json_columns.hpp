// The JSON documents kept beside a session's messages: the tool calls of an
// assistant message (`messages.tool_calls`), the files attached to a message
// (`messages.attachments`) and a session's task evidence snapshot
// (`task_evidence_snapshots.snapshot_json`). The to-do list lives in
// todo_item.hpp. Written compact, keys in declared order; read from objects
// (keys in any order, undeclared keys skipped, a repeated declared key
// refused) or arrays of the values in declared order.
// Plain values and pure functions; thread-safe.
#pragma once

#include <hadrel_repos/json_document_reader.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

struct ToolCall {
  std::string id{};
  std::string name{};
  std::string arguments{};                        // the argument text exactly as the model produced it
  std::optional<nlohmann::json> provider_data{};  // "providerData"; null reads as absent

  bool operator==(const ToolCall&) const = default;
};

struct Attachment {
  std::string path{};
  std::string name{};
  std::string kind{};
  std::int64_t size = 0;
  std::optional<std::string> original_path{};  // "originalPath"

  bool operator==(const Attachment&) const = default;
};

struct TaskEvidenceSnapshot {
  std::string session_id{};  // "sessionId"
  std::int64_t updated_at = 0;  // "updatedAt"
  std::vector<nlohmann::json> files{};
  std::vector<nlohmann::json> previews{};
  std::vector<nlohmann::json> connectors{};
  std::vector<nlohmann::json> workflow_runs{};  // "workflowRuns"
  std::vector<nlohmann::json> errors{};

  bool operator==(const TaskEvidenceSnapshot&) const = default;
};

// The message columns, read leniently: NULL, empty or unreadable text (any
// error anywhere in it) gives no list; an empty array an empty list.
std::optional<std::vector<ToolCall>> parse_tool_calls_column(std::optional<std::string_view> column);
std::optional<std::vector<Attachment>> parse_attachments_column(std::optional<std::string_view> column);

// Strict readers of the same arrays (requests and tests).
JsonReadResult<std::vector<ToolCall>> tool_calls_from_json(std::string_view text);
JsonReadResult<std::vector<Attachment>> attachments_from_json(std::string_view text);
// One element given as a value parsed elsewhere.
JsonReadResult<ToolCall> tool_call_from_value(const nlohmann::json& value);
JsonReadResult<Attachment> attachment_from_value(const nlohmann::json& value);

// A compact array: `providerData` first and only when present, then id,
// name, arguments / path, name, kind, size, then originalPath when present.
// Text that is not valid UTF-8 is written with U+FFFD in its place, so the
// writers cannot fail.
std::string tool_calls_to_json(const std::vector<ToolCall>& calls);
std::string attachments_to_json(const std::vector<Attachment>& attachments);
void to_json(nlohmann::ordered_json& j, const ToolCall& value);
void to_json(nlohmann::ordered_json& j, const Attachment& value);

// `sessionId` and `updatedAt` are required; a missing array is empty.
JsonReadResult<TaskEvidenceSnapshot> parse_task_evidence_snapshot(std::string_view text);
// All seven keys in declared order.
std::string task_evidence_snapshot_to_json(const TaskEvidenceSnapshot& snapshot);

}  // namespace hadrel::repos
