#include <hadrel_agent_runtime/durable_question.hpp>

#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/run_waits_repo.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/ids.hpp>

namespace hadrel::agent_runtime {
namespace durable_question_detail {

using repos::RunWaitRecord;

constexpr std::size_t kWaitIdLength = 20;

db::DbError invalid(std::string_view message) { return db::DbError::invalid_parameter(std::string(message)); }

const std::string& select_by_resume_key_sql() {
  static const std::string sql =
      fmt::format("SELECT {} FROM run_waits WHERE resume_key = ?", repos::RUN_WAIT_COLUMNS);
  return sql;
}

constexpr std::string_view kInsertWaitSql =
    "INSERT INTO run_waits (wait_id, run_id, session_id, generation, kind, tool_execution_id, "
    "assistant_message_id, tool_call_id, action_sha256, request_json, continuation_json, resume_key, revision, "
    "fallback_json, deadline_at, status, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, 'pending', ?, ?) ON CONFLICT DO NOTHING";

bool identity_complete(const NewRunWait& w) {
  return !w.run_id.empty() && !w.session_id.empty() && !w.kind.empty() && !w.tool_call_id.empty() &&
         !w.action_sha256.empty() && !w.request_json.empty() && !w.continuation_json.empty() &&
         !w.resume_key.empty() && w.generation >= 0;
}

bool same_immutable_fields(const RunWaitRecord& stored, const NewRunWait& w) {
  return stored.run_id == w.run_id && stored.session_id == w.session_id && stored.generation == w.generation &&
         stored.kind == w.kind && stored.tool_execution_id == w.tool_execution_id &&
         stored.assistant_message_id == w.assistant_message_id && stored.tool_call_id == w.tool_call_id &&
         stored.action_sha256 == w.action_sha256 && stored.request_json == w.request_json &&
         stored.continuation_json == w.continuation_json && stored.resume_key == w.resume_key &&
         stored.fallback_json == w.fallback_json && stored.deadline_at == w.deadline_at;
}

db::DbResult<bool> row_exists(db::DbConnection& conn, std::string_view sql, db::DbParams params) {
  auto row = conn.query_row_cached(sql, std::move(params));
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

template <class... Args>
db::DbResult<db::DbParams> params_of(Args&&... args) {
  return db::db_params(std::forward<Args>(args)...);
}

// One attempt inside BEGIN IMMEDIATE; the caller rolls back on any error.
db::DbResult<RunWaitRecord> create_attempt_body(db::DbConnection& conn, const NewRunWait& w,
                                                std::int64_t state_version, std::string_view request_id) {
  auto run_params = params_of(w.run_id, w.session_id, w.generation);
  if (!run_params) return std::unexpected(run_params.error());
  auto run_found = row_exists(conn, "SELECT 1 FROM agent_runs WHERE run_id = ? AND session_id = ? AND generation = ?",
                              std::move(*run_params));
  if (!run_found) return std::unexpected(run_found.error());
  if (!*run_found) return std::unexpected(invalid("run wait run/session/generation identity mismatch"));

  if (w.tool_execution_id) {
    auto exec_params =
        params_of(*w.tool_execution_id, w.run_id, w.session_id, w.generation, w.tool_call_id, w.action_sha256);
    if (!exec_params) return std::unexpected(exec_params.error());
    auto exec_found = row_exists(conn,
                                 "SELECT 1 FROM tool_executions WHERE id = ? AND run_id = ? AND session_id = ? AND "
                                 "generation = ? AND tool_call_id = ? AND action_sha256 = ?",
                                 std::move(*exec_params));
    if (!exec_found) return std::unexpected(exec_found.error());
    if (!*exec_found) return std::unexpected(invalid("run wait tool execution identity mismatch"));
  }

  const std::int64_t now = util::now_unix_ms();
  const std::string wait_id = util::generate_nanoid(util::kNanoidAlphabet, kWaitIdLength);
  auto inserted = conn.execute_cached_with(kInsertWaitSql, wait_id, w.run_id, w.session_id, w.generation, w.kind,
                                           w.tool_execution_id, w.assistant_message_id, w.tool_call_id,
                                           w.action_sha256, w.request_json, w.continuation_json, w.resume_key,
                                           w.fallback_json, w.deadline_at, now, now);
  if (!inserted) return std::unexpected(inserted.error());

  auto stored = get_run_wait_by_resume_key(conn, w.resume_key);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    stored = repos::find_run_wait_for_tool_call(conn, w.run_id, w.tool_call_id);
    if (!stored) return std::unexpected(stored.error());
  }
  if (!*stored) return std::unexpected(invalid("run wait identity conflict"));
  RunWaitRecord wait = std::move(**stored);
  if (!same_immutable_fields(wait, w)) return std::unexpected(invalid("run wait immutable action changed"));

  const nlohmann::json payload{{"waitId", wait.wait_id}, {"kind", kAskUserWaitKind}, {"requestId", request_id}};
  auto run = repos::get_agent_run(conn, w.run_id);
  if (!run) return std::unexpected(run.error());
  if (*run && (*run)->generation == wait.generation) {
    auto moved = repos::update_agent_run_cas(conn, w.run_id, state_version, repos::RunStatus::waiting_user, payload,
                                             std::nullopt);
    if (!moved) return std::unexpected(moved.error());
  }
  auto after = repos::get_agent_run(conn, w.run_id);
  if (!after) return std::unexpected(after.error());
  if (!*after || (*after)->session_id != wait.session_id || (*after)->generation != wait.generation ||
      (*after)->status != repos::RunStatus::waiting_user) {
    return std::unexpected(invalid("durable question wait transition rejected: run state or generation changed"));
  }
  return wait;
}

db::DbResult<RunWaitRecord> create_attempt(db::DbConnection& conn, const NewRunWait& w, std::int64_t state_version,
                                           std::string_view request_id) {
  if (auto begun = conn.execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  auto created = create_attempt_body(conn, w, state_version, request_id);
  if (!created) {
    db::db_rollback(conn);
    return created;
  }
  if (auto committed = db::db_commit(conn); !committed) return std::unexpected(committed.error());
  return created;
}

void sleep_pause(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<QuestionContinuation> continuation_from_values(const nlohmann::json& version,
                                                             const nlohmann::json& kind,
                                                             const nlohmann::json& request_id,
                                                             const nlohmann::json& message_id,
                                                             const nlohmann::json& action) {
  if (!version.is_number_unsigned() && !(version.is_number_integer() && version.get<std::int64_t>() >= 0)) {
    return std::nullopt;
  }
  for (const auto* text : {&kind, &request_id, &message_id, &action}) {
    if (!text->is_string()) return std::nullopt;
  }
  return QuestionContinuation{version.get<std::uint64_t>(), kind.get<std::string>(), request_id.get<std::string>(),
                              message_id.get<std::string>(), action.get<std::string>()};
}

}  // namespace durable_question_detail

std::string serialize_continuation(const QuestionContinuation& c) {
  nlohmann::ordered_json j;
  j["schemaVersion"] = c.schema_version;
  j["kind"] = c.kind;
  j["requestId"] = c.request_id;
  j["assistantMessageId"] = c.assistant_message_id;
  j["actionSha256"] = c.action_sha256;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<QuestionContinuation> parse_continuation(std::string_view text) {
  namespace d = durable_question_detail;
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_array() && value.size() == 5) {
    return d::continuation_from_values(value[0], value[1], value[2], value[3], value[4]);
  }
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"schemaVersion", "kind", "requestId", "assistantMessageId", "actionSha256"}) {
    if (!value.contains(key)) return std::nullopt;
  }
  return d::continuation_from_values(value["schemaVersion"], value["kind"], value["requestId"],
                                     value["assistantMessageId"], value["actionSha256"]);
}

std::string hash_tool_arguments(std::string_view arguments) { return util::sha256_hex(arguments); }

const repos::MessageRecord* find_last_assistant_message(const std::vector<repos::MessageRecord>& messages,
                                                        std::string_view message_id) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "assistant" && it->id == message_id) return &*it;
  }
  return nullptr;
}

std::int64_t ask_user_wait_deadline(std::int64_t now_ms) noexcept {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return now_ms > kMax - kAskUserWaitLifetimeMs ? kMax : now_ms + kAskUserWaitLifetimeMs;
}

db::DbResult<std::optional<repos::RunWaitRecord>> get_run_wait_by_resume_key(db::DbConnection& conn,
                                                                             std::string_view resume_key) {
  db::DbParams params;
  params.push_back(db::DbValue::text(std::string(resume_key)));
  auto row = conn.query_row_cached(durable_question_detail::select_by_resume_key_sql(), std::move(params));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<repos::RunWaitRecord>{};
  auto decoded = repos::decode_run_wait_row(**row);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<repos::RunWaitRecord>{std::move(*decoded)};
}

db::DbResult<repos::RunWaitRecord> create_question_wait(db::DbConnection& conn, const NewRunWait& wait,
                                                        std::int64_t state_version, std::string_view request_id,
                                                        const QuestionRetryPause& pause) {
  namespace d = durable_question_detail;
  if (!d::identity_complete(wait)) return std::unexpected(d::invalid("run wait immutable identity is incomplete"));
  for (int attempt = 1;; ++attempt) {
    auto created = d::create_attempt(conn, wait, state_version, request_id);
    if (created || attempt >= kQuestionTransactionAttempts || !db::db_error_is_busy(created.error())) return created;
    const auto delay = std::chrono::milliseconds(std::min(2 * attempt + 1, 64));
    pause ? pause(delay) : d::sleep_pause(delay);
  }
}

std::expected<QuestionContinuation, std::string> validate_question_continuation(db::DbConnection& conn,
                                                                                const repos::RunWaitRecord& wait) {
  auto continuation = parse_continuation(wait.continuation_json);
  if (!continuation) return std::unexpected("unsupported question continuation");
  if (wait.kind != kAskUserWaitKind || continuation->kind != kAskUserWaitKind || continuation->schema_version != 1 ||
      continuation->action_sha256 != wait.action_sha256 ||
      continuation->assistant_message_id != wait.assistant_message_id.value_or("") ||
      continuation->request_id != wait.resume_key) {
    return std::unexpected("question continuation identity mismatch");
  }

  auto run = repos::get_agent_run(conn, wait.run_id);
  if (!run) return std::unexpected(run.error().text());
  if (!*run) return std::unexpected("question run missing");
  const repos::AgentRunRecord& r = **run;
  if (r.session_id != wait.session_id || r.generation != wait.generation) {
    return std::unexpected("stale question generation");
  }
  const bool active = !repos::run_status_is_terminal(r.status);
  const bool replaced_by_recovery = r.status == repos::RunStatus::cancelled &&
                                    wait.status == repos::RunWaitStatus::completed &&
                                    wait.lease_owner == kQuestionRecoveryLeaseOwner && r.cancel_reason == "replaced";
  if (!active && r.status != repos::RunStatus::lost && !replaced_by_recovery) {
    return std::unexpected("question run already ended");
  }

  auto message = repos::get_message(conn, continuation->assistant_message_id);
  if (!message) return std::unexpected(message.error().text());
  if (!*message) return std::unexpected("question message missing");
  const repos::MessageRecord& m = **message;
  if (!m.tool_calls || m.tool_calls->empty()) return std::unexpected("question tool call missing");
  const auto& calls = *m.tool_calls;
  if (m.session_id != wait.session_id || m.run_id != wait.run_id || calls.size() != 1 ||
      calls[0].id != wait.tool_call_id || calls[0].name != "ask_user" ||
      hash_tool_arguments(calls[0].arguments) != wait.action_sha256) {
    return std::unexpected("question tool call changed");
  }
  return std::move(*continuation);
}

}  // namespace hadrel::agent_runtime
