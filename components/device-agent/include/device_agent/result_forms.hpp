// The JSON shapes of the stdio results. Objects are nlohmann::json
// values, so their members are written in ascending byte order of their names;
// members that are "when set" are left out when absent, never written as null.
// Plain values and pure functions: safe for concurrent use.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::device_agent {

// The answer of run.get (the whole result is null when no run has the id).
struct RpcRunView {
  std::string run_id;              // runId
  std::string session_id;          // sessionId
  std::string source;              // RunSource name
  std::string status;              // RunStatus name
  std::string mode;                // as stored
  std::int64_t state_version = 0;  // stateVersion
  std::int64_t generation = 0;
  std::optional<std::int64_t> started_at;                // startedAt, when set
  std::optional<std::int64_t> finished_at;               // finishedAt, when set
  std::optional<std::string> error_code;                 // errorCode, when set
  std::optional<std::string> error_message;              // errorMessage, when set
  std::optional<std::int64_t> primary_cause_journal_id;  // primaryCauseJournalId, when set
  std::int64_t created_at = 0;                           // createdAt
  std::int64_t updated_at = 0;                           // updatedAt
};

// One element of the run.events array.
struct RpcRunEventView {
  std::int64_t journal_id = 0;     // journalId
  std::string run_id;              // runId
  std::string session_id;          // sessionId
  std::string event_type;          // eventType
  std::int64_t state_version = 0;  // stateVersion
  std::int64_t generation = 0;
  std::int64_t schema_version = 0;  // schemaVersion
  nlohmann::json payload;           // any JSON value
  std::int64_t created_at = 0;      // createdAt
};

// One element of the session.messages array. Tool calls, attachments and run
// hints are the stored JSON documents, written unchanged when set.
struct RpcMessageView {
  std::string id;
  std::string session_id;  // sessionId
  std::string role;
  std::string content;
  std::optional<std::string> run_id;         // runId
  std::optional<nlohmann::json> tool_calls;  // toolCalls
  std::optional<std::string> tool_call_id;   // toolCallId
  std::optional<std::string> thinking;
  std::optional<bool> tool_is_error;  // toolIsError
  std::optional<nlohmann::json> attachments;
  std::optional<nlohmann::json> run_hints;  // runHints
  std::optional<std::string> source;
  std::int64_t created_at = 0;  // createdAt
};

nlohmann::json to_json(const RpcRunView& view);
nlohmann::json to_json(const RpcRunEventView& view);
nlohmann::json to_json(const RpcMessageView& view);

// run.get: the view, or JSON null when there is no such run.
nlohmann::json run_get_result(const std::optional<RpcRunView>& view);
// run.events and session.messages: arrays in delivery order ([] when empty).
nlohmann::json run_events_result(const std::vector<RpcRunEventView>& events);
nlohmann::json session_messages_result(const std::vector<RpcMessageView>& messages);

// The small result objects.
nlohmann::json run_start_result(std::string_view run_id);  // {"runId"}
nlohmann::json status_result(std::string_view status);     // {"status"}: paused, running, stopped, shutting_down
nlohmann::json resolved_result(bool resolved);             // {"resolved"}
nlohmann::json deleted_result(bool deleted);               // {"deleted"}
nlohmann::json stopped_result(bool stopped);               // {"stopped"}
nlohmann::json conversation_acceptance_result(std::string_view operation_id,
                                              std::string_view session_id);  // {"operationId","sessionId"}

}  // namespace hadrel::device_agent
