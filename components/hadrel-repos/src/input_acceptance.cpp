#include <hadrel_repos/input_acceptance.hpp>

#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/message_fields.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/run_status.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/ids.hpp>

#include <fmt/format.h>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace input_acceptance_detail {

constexpr std::size_t kMessageIdLength = 12;

db::DbResult<std::string> compact_json_text(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(db::DbError::conversion(e.what()));
  }
}

// The journal payload of the acceptance; nlohmann::json keeps object keys in
// ascending order.
nlohmann::json acceptance_payload(std::string_view input_message_id, std::string_view mode, types::RunSource source,
                                  const std::optional<std::string>& source_ref) {
  nlohmann::json payload = nlohmann::json::object();
  payload["inputMessageId"] = std::string(input_message_id);
  payload["mode"] = std::string(mode);
  payload["source"] = std::string(run_source_text(source));
  payload["sourceRef"] = source_ref ? nlohmann::json(*source_ref) : nlohmann::json(nullptr);
  return payload;
}

bool same_owner(const AgentRunRecord& stored, std::string_view session_id, types::RunSource source) {
  return stored.session_id == session_id && stored.source == source;
}

db::DbStatus insert_input_message(db::DbConnection& conn, const MessageRecord& m) {
  std::optional<std::string> tool_calls;
  if (m.tool_calls) tool_calls = encode_tool_calls_json(*m.tool_calls);
  std::optional<std::string> attachments;
  if (m.attachments && !m.attachments->empty()) attachments = encode_attachments_json(*m.attachments);
  std::optional<std::string> run_hints;
  if (m.run_hints) run_hints = encode_run_hints_json(*m.run_hints);
  std::optional<std::string> provider_data;
  if (m.provider_data) {
    HADREL_REPOS_TRY(text, compact_json_text(*m.provider_data));
    provider_data = std::move(text);
  }
  std::optional<std::int64_t> tool_is_error;
  if (m.tool_is_error) tool_is_error = *m.tool_is_error ? 1 : 0;
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT INTO messages (id, session_id, role, content, run_id, tool_calls, tool_call_id, thinking, "
      "tool_is_error, created_at, attachments, run_hints, source, provider_data) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      m.id, m.session_id, m.role, m.content, m.run_id, tool_calls, m.tool_call_id, m.thinking, tool_is_error,
      m.created_at, attachments, run_hints, m.source, provider_data));
  return {};
}

}  // namespace input_acceptance_detail

db::DbResult<RunAcceptance> accept_input_message_run(db::DbConnection& conn, InputRunAcceptance request) {
  using namespace input_acceptance_detail;
  HADREL_REPOS_TRY(stored, get_agent_run(conn, request.run_id));
  if (stored) {
    if (!same_owner(*stored, request.session_id, request.source)) {
      return std::unexpected(db::DbError::invalid_parameter("run_id_conflict"));
    }
    return RunAcceptance{.kind = RunAcceptanceKind::existing, .run = std::move(*stored), .message = std::nullopt};
  }
  const std::int64_t now = util::now_unix_ms();
  MessageRecord message = std::move(request.message);
  if (message.id.empty()) message.id = util::generate_nanoid(util::kNanoidAlphabet, kMessageIdLength);
  if (message.created_at == 0) message.created_at = now;
  message.session_id = request.session_id;
  message.run_id = request.run_id;
  HADREL_REPOS_CHECK(insert_input_message(conn, message));
  HADREL_REPOS_CHECK(conn.execute_cached_with("UPDATE sessions SET updated_at = ? WHERE id = ?", message.created_at,
                                              request.session_id));
  HADREL_REPOS_TRY(snapshot, compact_json_text(request.capability_snapshot));
  NewAgentRun run{.run_id = request.run_id,
                  .session_id = request.session_id,
                  .mode = request.mode,
                  .source_ref = request.source_ref,
                  .input_message_id = message.id,
                  .provider_id = request.provider_id,
                  .model = request.model,
                  .source = request.source};
  HADREL_REPOS_CHECK(insert_agent_run(conn, run, snapshot, now));
  HADREL_REPOS_CHECK(append_run_status_event(conn, run.run_id, run.session_id, RunStatus::accepted, 1, 0,
                                             acceptance_payload(message.id, run.mode, run.source, run.source_ref),
                                             now));
  HADREL_REPOS_TRY(inserted, get_agent_run(conn, run.run_id));
  if (!inserted) return std::unexpected(db::DbError::invalid_query());
  return RunAcceptance{.kind = RunAcceptanceKind::inserted, .run = std::move(*inserted), .message = std::move(message)};
}

db::DbResult<RunAcceptance> accept_existing_input_run(db::DbConnection& conn, NewAgentRun run,
                                                      const nlohmann::json& capability_snapshot) {
  using namespace input_acceptance_detail;
  if (!run.input_message_id) {
    return std::unexpected(db::DbError::invalid_parameter("input_message_id is required"));
  }
  HADREL_REPOS_TRY(stored, get_agent_run(conn, run.run_id));
  if (stored) {
    if (!same_owner(*stored, run.session_id, run.source)) {
      return std::unexpected(db::DbError::invalid_parameter(fmt::format("run_id conflict: {}", run.run_id)));
    }
    return RunAcceptance{.kind = RunAcceptanceKind::existing, .run = std::move(*stored), .message = std::nullopt};
  }
  const std::int64_t now = util::now_unix_ms();
  HADREL_REPOS_TRY(snapshot, compact_json_text(capability_snapshot));
  HADREL_REPOS_CHECK(insert_agent_run(conn, run, snapshot, now));
  HADREL_REPOS_CHECK(append_run_status_event(
      conn, run.run_id, run.session_id, RunStatus::accepted, 1, 0,
      acceptance_payload(*run.input_message_id, run.mode, run.source, run.source_ref), now));
  HADREL_REPOS_TRY(inserted, get_agent_run(conn, run.run_id));
  if (!inserted) {
    return std::unexpected(db::DbError::message("inserted existing-input run should be visible after accept"));
  }
  return RunAcceptance{.kind = RunAcceptanceKind::inserted, .run = std::move(*inserted), .message = std::nullopt};
}

}  // namespace hadrel::repos
