// Accepting a user's input for a session: the input message, the new run in
// the accepted status and its "run.accepted" journal event. Acceptance is
// idempotent on the run id for the same session and source.
//
// Stateless functions over a caller-owned connection; thread-safe as far as
// each connection is used by one thread at a time. Every call blocks on SQL:
// asynchronous callers run them on the blocking pool. Neither function opens
// a transaction: callers wrap them in their own BEGIN ... COMMIT so that all
// rows are written together or not at all.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/agent_run_record.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_types/shared_enums.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace hadrel::repos {

// A new input message together with its run. The message's id (when empty),
// time (when 0), session id and run id are completed on acceptance.
struct InputRunAcceptance {
  std::string run_id{};
  std::string session_id{};
  std::string mode{};
  MessageRecord message{};
  std::optional<std::string> source_ref{};
  std::optional<std::string> provider_id{};
  std::optional<std::string> model{};
  nlohmann::json capability_snapshot = nlohmann::json::object();
  types::RunSource source = types::RunSource::local;
};

enum class RunAcceptanceKind { inserted, existing };

struct RunAcceptance {
  // inserted: the run was created now; existing: it was already stored for the
  // same session and source, and nothing was written.
  RunAcceptanceKind kind = RunAcceptanceKind::inserted;
  AgentRunRecord run{};
  // The stored, completed message; only for an insert by accept_input_message_run.
  std::optional<MessageRecord> message{};
};

// Stores the message, moves the session's updated_at to the message time,
// inserts the run and appends its acceptance event. A run id already taken by
// another session or source is InvalidParameter "run_id_conflict".
db::DbResult<RunAcceptance> accept_input_message_run(db::DbConnection& conn, InputRunAcceptance request);

// Creates the run for an already stored message named by input_message_id
// (InvalidParameter "input_message_id is required" without it) and appends
// its acceptance event. A run id already taken by another session or source
// is InvalidParameter "run_id conflict: <run id>".
db::DbResult<RunAcceptance> accept_existing_input_run(db::DbConnection& conn, NewAgentRun run,
                                                      const nlohmann::json& capability_snapshot);

}  // namespace hadrel::repos
