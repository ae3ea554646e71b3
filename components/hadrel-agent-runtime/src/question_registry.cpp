#include <hadrel_agent_runtime/question_registry.hpp>

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <hadrel_agent_runtime/approval.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/session_request_index.hpp>
#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_waits_repo.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_runtime {
namespace question_registry_detail {

struct PendingQuestion {
  std::optional<nlohmann::json> payload;  // the published question_request, once known
  ReplySender<std::string> reply;
};

struct Registries {
  std::mutex pending_mutex;
  std::unordered_map<std::string, PendingQuestion> pending;
  std::mutex index_mutex;
  SessionRequestIndex index;
  std::mutex binding_mutex;
  std::unordered_map<std::string, QuestionBinding> bindings;
};

Registries& registries() {
  static Registries instance;
  return instance;
}

constexpr std::string_view kNoLongerApplicable = "question response no longer applicable";

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void default_pause(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

// The outcome of one answer transaction: done, refused with a message, or a
// database error that may be worth another attempt.
struct AttemptRefusal {
  std::string message;
};
using AttemptOutcome = std::variant<std::monostate, AttemptRefusal, db::DbError>;

AttemptOutcome refuse_after_rollback(db::DbConnection& conn, std::string_view message) {
  db::db_rollback(conn);
  return AttemptRefusal{std::string(message)};
}

AttemptOutcome refuse_after_commit(db::DbConnection& conn, std::string_view message) {
  if (auto committed = db::db_commit(conn); !committed) return committed.error();
  return AttemptRefusal{std::string(message)};
}

AttemptOutcome db_failure(db::DbConnection& conn, db::DbError error) {
  db::db_rollback(conn);
  return error;
}

AttemptOutcome answer_attempt(db::DbConnection& conn, const repos::RunWaitRecord& read, const std::string& response) {
  if (auto begun = conn.execute("BEGIN"); !begun) return begun.error();
  auto current = repos::get_run_wait(conn, read.wait_id);
  if (!current) return db_failure(conn, std::move(current.error()));
  if (!*current) return refuse_after_rollback(conn, "missing durable question");
  const repos::RunWaitRecord& wait = **current;
  if (wait.session_id != read.session_id) return refuse_after_rollback(conn, "cross-session wait response rejected");
  if (wait.action_sha256 != read.action_sha256) return refuse_after_rollback(conn, "wait response action hash mismatch");

  if (wait.status == repos::RunWaitStatus::pending && wait.revision == read.revision) {
    const std::int64_t now = util::now_unix_ms();
    if (!wait.deadline_at || now < *wait.deadline_at) {
      auto changed = conn.execute_cached_with(
          "UPDATE run_waits SET status = 'resolved', response_json = ?, revision = revision + 1, resolved_at = ?, "
          "updated_at = ? WHERE wait_id = ? AND revision = ? AND status = 'pending'",
          response, now, now, wait.wait_id, wait.revision);
      if (!changed) return db_failure(conn, std::move(changed.error()));
      if (*changed != 1) return refuse_after_commit(conn, kNoLongerApplicable);
      auto resolved = repos::get_run_wait(conn, wait.wait_id);
      if (!resolved) return db_failure(conn, std::move(resolved.error()));
      if (auto committed = db::db_commit(conn); !committed) return committed.error();
      return std::monostate{};
    }
    auto expired = conn.execute_cached_with(
        "UPDATE run_waits SET status = 'expired', revision = revision + 1, completed_at = ?, updated_at = ? "
        "WHERE wait_id = ? AND revision = ? AND status = 'pending'",
        now, now, wait.wait_id, wait.revision);
    if (!expired) return db_failure(conn, std::move(expired.error()));
    return refuse_after_commit(conn, kNoLongerApplicable);
  }
  if (wait.status == repos::RunWaitStatus::resolved) {
    if (wait.response_json == response) {
      if (auto committed = db::db_commit(conn); !committed) return committed.error();
      return std::monostate{};
    }
    return refuse_after_rollback(conn, "resolved wait response is immutable");
  }
  return refuse_after_commit(conn, kNoLongerApplicable);
}

// The durable record must accept the answer before it is handed over.
std::expected<void, std::string> acknowledge_durably(const QuestionBinding& binding, std::string_view answer,
                                                     const QuestionRetryPause& pause) {
  auto conn = db::open_db_connection(binding.database_path);
  if (!conn) return std::unexpected(conn.error().text());
  auto read = repos::get_run_wait(*conn, binding.wait_id);
  if (!read) return std::unexpected(read.error().text());
  if (!*read) return std::unexpected("missing durable question");
  const repos::RunWaitRecord& wait = **read;
  if (auto valid = validate_question_continuation(*conn, wait); !valid) return std::unexpected(valid.error());

  const std::string response = json_text(nlohmann::json{{"answer", answer}});
  if (wait.session_id.empty() || wait.action_sha256.empty() || response.empty()) {
    return std::unexpected("wait response identity is incomplete");
  }
  for (int attempt = 0;; ++attempt) {
    AttemptOutcome outcome = answer_attempt(*conn, wait, response);
    if (std::holds_alternative<std::monostate>(outcome)) return {};
    if (auto* refusal = std::get_if<AttemptRefusal>(&outcome)) return std::unexpected(std::move(refusal->message));
    auto& error = std::get<db::DbError>(outcome);
    if (attempt + 1 >= kQuestionTransactionAttempts || !repos::is_retryable_db_error(error)) {
      return std::unexpected(error.text());
    }
    const auto delay = std::chrono::milliseconds(2 * attempt + 1);
    pause ? pause(delay) : default_pause(delay);
  }
}

std::optional<QuestionBinding> take_binding(std::string_view request_id) {
  auto& r = registries();
  std::lock_guard guard(r.binding_mutex);
  auto found = r.bindings.find(std::string(request_id));
  if (found == r.bindings.end()) return std::nullopt;
  QuestionBinding binding = std::move(found->second);
  r.bindings.erase(found);
  return binding;
}

std::optional<std::string> answer_of_response(const std::optional<std::string>& response_json) {
  if (!response_json) return std::nullopt;
  auto value = nlohmann::json::parse(*response_json, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto answer = value.find("answer");
  if (answer == value.end() || !answer->is_string()) return std::nullopt;
  return answer->get<std::string>();
}

std::uint64_t clamped_seconds_ms(std::string_view text, std::uint64_t fallback_ms) {
  if (!util::is_valid_utf8(text)) return fallback_ms;
  auto seconds = util::parse_plus_decimal_u64(util::trim_unicode(text));
  if (!seconds) return fallback_ms;
  return std::clamp<std::uint64_t>(*seconds, 10, 600) * 1000;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace question_registry_detail

PendingQuestionHandle register_pending_question(std::string request_id, std::string session_id) {
  auto& r = question_registry_detail::registries();
  auto [sender, receiver] = make_reply_cell<std::string>();
  std::optional<question_registry_detail::PendingQuestion> replaced;
  {
    std::lock_guard guard(r.pending_mutex);
    auto found = r.pending.find(request_id);
    if (found != r.pending.end()) {
      replaced.emplace(std::move(found->second));
      r.pending.erase(found);
    }
    r.pending.emplace(request_id, question_registry_detail::PendingQuestion{std::nullopt, std::move(sender)});
    std::lock_guard index_guard(r.index_mutex);
    index_session_request(r.index, session_id, request_id);
  }
  return PendingQuestionHandle{std::move(request_id), std::move(session_id), std::move(receiver)};
}

void cancel_pending_question(std::string_view request_id, std::string_view session_id) {
  auto& r = question_registry_detail::registries();
  std::optional<question_registry_detail::PendingQuestion> removed;
  {
    std::lock_guard guard(r.pending_mutex);
    auto found = r.pending.find(std::string(request_id));
    if (found != r.pending.end()) {
      removed.emplace(std::move(found->second));
      r.pending.erase(found);
    }
  }
  std::lock_guard index_guard(r.index_mutex);
  unindex_session_request(r.index, session_id, request_id);
}

void bind_question(std::string request_id, QuestionBinding binding) {
  auto& r = question_registry_detail::registries();
  std::lock_guard guard(r.binding_mutex);
  r.bindings.insert_or_assign(std::move(request_id), std::move(binding));
}

void record_question_request_payload(const QuestionRequestEvent& event) {
  auto& r = question_registry_detail::registries();
  std::lock_guard guard(r.pending_mutex);
  if (r.pending.empty()) return;
  auto found = r.pending.find(event.request_id);
  if (found == r.pending.end() || found->second.reply.is_closed()) return;
  if (auto json = serialize_run_event(event)) found->second.payload = std::move(*json);
}

bool submit_question_answer(std::string_view request_id, std::string_view answer, const QuestionRetryPause& pause) {
  namespace d = question_registry_detail;
  auto& r = d::registries();
  {
    std::lock_guard guard(r.pending_mutex);
    if (!r.pending.contains(std::string(request_id))) return false;
  }
  std::optional<QuestionBinding> binding;
  {
    std::lock_guard guard(r.binding_mutex);
    auto found = r.bindings.find(std::string(request_id));
    if (found != r.bindings.end()) binding = found->second;
  }
  if (binding) {
    if (auto acknowledged = d::acknowledge_durably(*binding, answer, pause); !acknowledged) {
      util::logger("hadrel_agent_runtime::approval")
          ->warn("question answer was not acknowledged: {}", acknowledged.error());
      return false;
    }
  }
  std::optional<d::PendingQuestion> entry;
  {
    std::lock_guard guard(r.pending_mutex);
    auto found = r.pending.find(std::string(request_id));
    if (found == r.pending.end()) return false;
    entry.emplace(std::move(found->second));
    r.pending.erase(found);
    std::lock_guard index_guard(r.index_mutex);
    unindex_request_everywhere(r.index, request_id);
  }
  // A receiver that has already gone drops the answer; it was accepted all the same.
  (void)entry->reply.send(std::string(answer));
  return true;
}

bool answer_latest_question_from_reply(std::string_view session_id, std::string_view reply) {
  auto& r = question_registry_detail::registries();
  std::optional<std::string> latest;
  {
    std::lock_guard guard(r.index_mutex);
    latest = latest_session_request(r.index, session_id);
  }
  if (!latest) return false;
  // While an approval of the session is open, a reply belongs to it.
  if (session_latest_approval_open(session_id)) return false;
  return submit_question_answer(*latest, reply);
}

std::expected<std::optional<std::string>, std::string> finish_live_question_wait(std::string_view request_id,
                                                                                 bool answered, bool cancelled) {
  namespace d = question_registry_detail;
  using Result = std::expected<std::optional<std::string>, std::string>;
  auto binding = d::take_binding(request_id);
  if (!binding || answered) return Result{std::nullopt};

  auto conn = db::open_db_connection(binding->database_path);
  if (!conn) return std::unexpected(conn.error().text());
  auto read = repos::get_run_wait(*conn, binding->wait_id);
  if (!read) return std::unexpected(read.error().text());
  if (!*read) return Result{std::nullopt};
  const repos::RunWaitRecord& wait = **read;

  std::string_view reason;
  if (cancelled) {
    reason = R"({"reason":"cancelled"})";
  } else if (wait.response_json) {
    return Result{d::answer_of_response(wait.response_json)};
  } else {
    reason = R"({"reason":"live_timeout"})";
  }
  auto cancelled_wait = repos::cancel_run_wait(*conn, wait.wait_id, binding->session_id, wait.revision, reason);
  if (!cancelled_wait) return std::unexpected(cancelled_wait.error().text());
  if (!cancelled) {
    auto moved = repos::set_agent_run_status_for_generation(*conn, wait.run_id, wait.generation,
                                                             repos::RunStatus::running,
                                                             nlohmann::json{{"waitId", wait.wait_id}});
    if (!moved) return std::unexpected(moved.error().text());
  }
  return Result{std::nullopt};
}

OpenSessionQuestions open_session_questions(std::string_view session_id) {
  auto& r = question_registry_detail::registries();
  std::vector<std::string> ids;
  {
    std::lock_guard guard(r.index_mutex);
    ids = session_requests(r.index, session_id);
  }
  OpenSessionQuestions open;
  std::lock_guard guard(r.pending_mutex);
  for (auto& id : ids) {
    auto found = r.pending.find(id);
    if (found == r.pending.end() || found->second.reply.is_closed()) continue;
    if (found->second.payload) open.payloads.push_back(*found->second.payload);
    open.request_ids.push_back(std::move(id));
  }
  return open;
}

std::uint64_t ask_user_timeout_ms_from(std::optional<std::string_view> value) {
  if (!value) return kAskUserDefaultTimeoutMs;
  return question_registry_detail::clamped_seconds_ms(*value, kAskUserDefaultTimeoutMs);
}

std::uint64_t ask_user_timeout_ms() {
  return ask_user_timeout_ms_from(question_registry_detail::view_of(util::env_var("HADREL_ASK_USER_TIMEOUT_SECS")));
}

std::optional<std::uint64_t> ask_user_deadline_ms_from(bool unattended, std::optional<std::string_view> timeout_value,
                                                       std::optional<std::string_view> bench_value) {
  if (unattended) return ask_user_timeout_ms_from(timeout_value);
  if (!bench_value) return std::nullopt;
  constexpr std::uint64_t kInvalid = 0;  // a clamped value is never 0
  const auto ms = question_registry_detail::clamped_seconds_ms(*bench_value, kInvalid);
  return ms == kInvalid ? std::nullopt : std::optional<std::uint64_t>(ms);
}

std::optional<std::uint64_t> ask_user_deadline_ms(bool unattended) {
  const auto timeout = util::env_var("HADREL_ASK_USER_TIMEOUT_SECS");
  const auto bench = util::env_var("HADREL_BENCH_ASK_USER_DEADLINE_SECS");
  return ask_user_deadline_ms_from(unattended, question_registry_detail::view_of(timeout),
                                   question_registry_detail::view_of(bench));
}

}  // namespace hadrel::agent_runtime
