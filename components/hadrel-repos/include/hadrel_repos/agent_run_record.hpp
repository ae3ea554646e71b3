// The decoded `agent_runs` row and the input of a new run. Plain values;
// thread-compatible.
#pragma once

#include <hadrel_repos/run_status.hpp>
#include <hadrel_types/shared_enums.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace hadrel::repos {

struct AgentRunRecord {
  std::string run_id{};
  std::string session_id{};
  types::RunSource source = types::RunSource::local;
  std::optional<std::string> source_ref{};
  RunStatus status = RunStatus::accepted;
  std::int64_t state_version = 0;
  std::int64_t generation = 0;
  std::string mode{};
  std::optional<std::string> input_message_id{};
  std::optional<std::string> provider_id{};
  std::optional<std::string> model{};
  std::string capability_snapshot_json;
  std::optional<std::int64_t> started_at{};
  std::optional<std::int64_t> finished_at{};
  std::optional<std::int64_t> heartbeat_at{};
  std::optional<std::string> error_code{};
  std::optional<std::string> error_message{};
  std::optional<std::string> cancel_reason{};
  std::optional<std::int64_t> primary_cause_journal_id{};  // tolerant: absent on any read failure
  std::optional<std::string> leave_json{};                 // tolerant: absent on any read failure
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const AgentRunRecord&) const = default;
};

// What the creator of a run supplies; the capability snapshot is passed to
// insert_agent_run separately as already serialised JSON text.
struct NewAgentRun {
  std::string run_id{};
  std::string session_id{};
  std::string mode{};
  std::optional<std::string> source_ref{};
  std::optional<std::string> input_message_id{};
  std::optional<std::string> provider_id{};
  std::optional<std::string> model{};
  types::RunSource source = types::RunSource::local;
};

}  // namespace hadrel::repos
