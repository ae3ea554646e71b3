#include <hadrel_lib/agent/run/tool_execution_shadow.hpp>

#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_channels/log_redaction.hpp>
#include <hadrel_db/transaction.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/tool_executions.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run {
namespace shadow_detail {

using types::ToolExecutionState;

constexpr std::string_view kStageCreate = "create";
constexpr std::string_view kStageClaim = "claim";
constexpr std::string_view kStageParity = "parity";
constexpr std::string_view kStageTerminal = "terminal";
constexpr std::string_view kWriteFailed = "LEDGER_WRITE_FAILED";

// A problem found inside a store job, reported once the job is back.
struct Problem {
  std::string_view stage;
  std::string_view reason;
  std::string detail;
};

struct BeginResult {
  std::optional<LedgerClaim> claim;
  std::optional<Problem> problem;
};

std::int64_t lease_deadline(std::int64_t now_ms) {
  return now_ms > std::numeric_limits<std::int64_t>::max() - kLedgerLeaseMs ? std::numeric_limits<std::int64_t>::max()
                                                                             : now_ms + kLedgerLeaseMs;
}

std::string idempotency_key(const nlohmann::json& arguments, const std::string& tool_call_id) {
  if (arguments.is_object()) {
    auto found = arguments.find("idempotencyKey");
    if (found != arguments.end() && found->is_string()) {
      const std::string_view trimmed = util::trim_unicode(found->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return tool_call_id;
}

bool retry_safe_after_lease(const repos::ToolExecutionRecord& row) {
  return row.retry_class == types::RetryClass::safe &&
         (row.effect_class == types::EffectClass::pure_read || row.effect_class == types::EffectClass::local_idempotent ||
          row.effect_class == types::EffectClass::external_idempotent);
}

// One attempt of the claim transaction. A retryable error is handed back as such.
struct ClaimAttempt {
  LedgerClaimResult result;
  std::optional<db::DbError> retryable;
};

ClaimAttempt claim_once(db::DbConnection& conn, const std::string& run_id, const std::string& tool_call_id,
                        const std::string& tool_name, bool receipt_capable, std::int64_t now_ms) {
  ClaimAttempt attempt;
  auto fail = [&](const db::DbError& error) {
    if (db::db_error_is_busy(error)) {
      attempt.retryable = error;
    } else {
      attempt.result.write_error = error.text();
    }
    return attempt;
  };
  auto tx = db::DbTransaction::begin(conn);
  if (!tx) return fail(tx.error());
  auto row = repos::find_tool_execution_by_call(conn, run_id, tool_call_id);
  if (!row) return fail(row.error());
  if (!*row) {
    attempt.result.not_claimable = "claim returned no row";
    return attempt;
  }
  repos::ToolExecutionRecord current = std::move(**row);
  if (current.status == ToolExecutionState::dispatching) {
    if (!current.lease_expires_at || *current.lease_expires_at > now_ms) {
      if (auto committed = tx->commit(); !committed) return fail(committed.error());
      attempt.result.not_claimable = "tool execution is dispatching under a live lease";
      return attempt;
    }
    const bool retry = retry_safe_after_lease(current);
    const std::string_view next = retry ? "failed_retryable" : "unknown";
    auto expired = conn.execute_with(
        "UPDATE tool_executions SET status = ?, revision = revision + 1, lease_owner = NULL, lease_expires_at = NULL, "
        "error_code = 'LEASE_EXPIRED', error_message = 'tool execution lease expired', completed_at = ?, updated_at = ? "
        "WHERE id = ? AND revision = ? AND status = 'dispatching'",
        std::string(next), retry ? std::optional<std::int64_t>{} : std::optional<std::int64_t>{now_ms}, now_ms,
        current.id, current.revision);
    if (!expired) return fail(expired.error());
    if (*expired == 1) {
      auto reread = repos::get_tool_execution(conn, current.id);
      if (!reread) return fail(reread.error());
      if (!*reread) {
        attempt.result.write_error = "updated execution must remain visible";
        return attempt;
      }
      current = std::move(**reread);
    }
    if (current.status == ToolExecutionState::unknown) {
      if (auto committed = tx->commit(); !committed) return fail(committed.error());
      attempt.result.not_claimable = "tool execution lease expired without a safe retry";
      return attempt;
    }
  }
  if (current.status == ToolExecutionState::ready || current.status == ToolExecutionState::failed_retryable) {
    auto claimed = conn.execute_with(
        "UPDATE tool_executions SET status = 'dispatching', revision = revision + 1, attempts = attempts + 1, "
        "lease_owner = ?, lease_expires_at = ?, started_at = COALESCE(started_at, ?), error_code = NULL, "
        "error_message = NULL, updated_at = ? WHERE id = ? AND revision = ? AND status IN ('ready', 'failed_retryable')",
        "shadow:" + run_id, lease_deadline(now_ms), now_ms, now_ms, current.id, current.revision);
    if (!claimed) return fail(claimed.error());
    if (*claimed == 1) {
      auto reread = repos::get_tool_execution(conn, current.id);
      if (!reread) return fail(reread.error());
      if (!*reread) {
        attempt.result.write_error = "updated execution must remain visible";
        return attempt;
      }
      if (auto committed = tx->commit(); !committed) return fail(committed.error());
      attempt.result.claim = LedgerClaim{(*reread)->id, (*reread)->run_id, (*reread)->tool_call_id, tool_name,
                                         (*reread)->status, (*reread)->revision, true, receipt_capable};
      return attempt;
    }
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  attempt.result.not_claimable = "claim returned no row";
  return attempt;
}

BeginResult begin_in_store(db::DbConnection& conn, const LedgerContext& context,
                           const std::optional<std::string>& assistant_message_id, const std::string& tool_call_id,
                           const std::string& tool_name, const std::string& canonical,
                           const tools_core::ToolEffectProfile& effect, const nlohmann::json& arguments) {
  BeginResult out;
  auto problem = [&](std::string_view stage, std::string_view reason, std::string detail) {
    out.problem = Problem{stage, reason, std::move(detail)};
    return out;
  };
  repos::NewToolExecution plan;
  plan.run_id = context.run_id;
  plan.session_id = context.session_id;
  plan.assistant_message_id = assistant_message_id;
  plan.tool_call_id = tool_call_id;
  plan.tool_name = tool_name;
  plan.action_sha256 = tool_action_sha256(tool_name, canonical);
  plan.payload_json = canonical;
  plan.effect_class = effect.effect_class;
  plan.retry_class = effect.retry_class;
  plan.idempotency_scope = effect.idempotency_scope.value_or(tool_name) + ":" + context.run_id;
  plan.idempotency_key = idempotency_key(arguments, tool_call_id);
  plan.initial_status = ToolExecutionState::ready;
  for (const std::string* field : {&plan.run_id, &plan.tool_call_id, &plan.tool_name, &plan.action_sha256,
                                   &plan.idempotency_scope, &plan.idempotency_key}) {
    if (field->empty()) return problem(kStageCreate, kWriteFailed, "tool execution immutable identity is incomplete");
  }
  auto run = repos::get_agent_run(conn, context.run_id);
  if (!run) return problem(kStageCreate, kWriteFailed, run.error().text());
  plan.generation = *run ? (*run)->generation : 0;

  const std::int64_t now = util::now_unix_ms();
  auto inserted = conn.execute_with(
      "INSERT INTO tool_executions (id, run_id, session_id, generation, assistant_message_id, tool_call_id, tool_name, "
      "action_sha256, payload_json, effect_class, retry_class, idempotency_scope, idempotency_key, initial_status, "
      "status, revision, attempts, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 0, ?, ?) "
      "ON CONFLICT DO NOTHING",
      util::generate_nanoid(util::kNanoidAlphabet, 20), plan.run_id, plan.session_id, plan.generation,
      plan.assistant_message_id, plan.tool_call_id, plan.tool_name, plan.action_sha256, plan.payload_json,
      std::string(types::word_of(plan.effect_class)), std::string(types::word_of(plan.retry_class)),
      plan.idempotency_scope, plan.idempotency_key, std::string("ready"), std::string("ready"), now, now);
  if (!inserted) return problem(kStageCreate, kWriteFailed, inserted.error().text());
  auto found = repos::find_tool_execution_by_call(conn, plan.run_id, plan.tool_call_id);
  if (!found) return problem(kStageCreate, kWriteFailed, found.error().text());
  if (!*found) {
    found = repos::find_tool_execution_by_idempotency(conn, plan.idempotency_scope, plan.idempotency_key);
    if (!found) return problem(kStageCreate, kWriteFailed, found.error().text());
  }
  if (!*found) return problem(kStageCreate, kWriteFailed, "scoped tool execution idempotency key conflict");
  if (!repos::tool_execution_matches_plan(**found, plan)) {
    return problem(kStageCreate, kWriteFailed, "tool execution payload is immutable for an existing tool call");
  }
  if ((*found)->status == ToolExecutionState::succeeded) {
    const auto& row = **found;
    out.claim = LedgerClaim{row.id, row.run_id, row.tool_call_id, tool_name, row.status, row.revision, true,
                            effect.receipt_capable};
    return out;
  }
  LedgerClaimResult claimed = claim_ledger_row(conn, plan.run_id, plan.tool_call_id, tool_name,
                                               effect.receipt_capable, util::now_unix_ms());
  if (claimed.write_error) return problem(kStageClaim, kWriteFailed, *claimed.write_error);
  if (claimed.not_claimable) return problem(kStageClaim, "LEDGER_NOT_CLAIMABLE", *claimed.not_claimable);
  out.claim = std::move(claimed.claim);
  return out;
}

// The store job of ledger_begin.
struct BeginJob {
  LedgerContext context;
  std::optional<std::string> assistant_message_id;
  std::string tool_call_id;
  std::string tool_name;
  std::string canonical;
  tools_core::ToolEffectProfile effect;
  nlohmann::json arguments;
  BeginResult operator()(db::DbConnection& conn) const {
    return begin_in_store(conn, context, assistant_message_id, tool_call_id, tool_name, canonical, effect, arguments);
  }
};

boost::asio::awaitable<std::optional<LedgerClaim>> begin_flow(std::shared_ptr<core::CoreConnection> store, BeginJob job) {
  if (!job.context.durable_ledger || job.effect.effect_class == types::EffectClass::pure_read) co_return std::nullopt;
  auto canonical = canonical_tool_arguments(job.arguments);
  if (!canonical) {
    report_ledger_mismatch(job.context, job.tool_name, job.tool_call_id, kStageCreate, "CANONICALIZE_FAILED",
                           "arguments cannot be written as JSON text");
    co_return std::nullopt;
  }
  job.canonical = std::move(*canonical);
  const LedgerContext context = job.context;
  const std::string tool_name = job.tool_name;
  const std::string tool_call_id = job.tool_call_id;
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto task = run_store_job(std::move(store), std::move(job));
  BeginResult begun = co_await std::move(task);
  if (begun.problem) {
    report_ledger_mismatch(context, tool_name, tool_call_id, begun.problem->stage, begun.problem->reason,
                           begun.problem->detail);
    co_return std::nullopt;
  }
  co_return std::move(begun.claim);
}

std::optional<Problem> succeed_in_store(db::DbConnection& conn, const LedgerClaim& claim,
                                        const std::optional<std::string>& receipt_text) {
  auto terminal = [](std::string detail) { return Problem{kStageTerminal, kWriteFailed, std::move(detail)}; };
  auto row = repos::get_tool_execution(conn, claim.row_id);
  if (!row) return terminal(row.error().text());
  if (!*row) return terminal("succeeded execution must remain visible");
  const auto& current = **row;
  if (current.status == ToolExecutionState::failed || current.status == ToolExecutionState::unknown ||
      current.status == ToolExecutionState::cancelled) {
    return terminal("terminal tool execution state is immutable");
  }
  constexpr std::string_view kSucceededResult = R"({"isError":false})";
  if (current.status == ToolExecutionState::succeeded) {
    if (current.result_json == std::optional<std::string>(kSucceededResult) && current.receipt_json == receipt_text) {
      return std::nullopt;
    }
    return terminal("terminal tool execution receipt is immutable");
  }
  const std::int64_t now = util::now_unix_ms();
  auto updated = conn.execute_with(
      "UPDATE tool_executions SET status = 'succeeded', revision = revision + 1, result_json = ?, receipt_json = ?, "
      "lease_owner = NULL, lease_expires_at = NULL, completed_at = ?, updated_at = ? WHERE id = ? AND revision = ? AND "
      "status = 'dispatching'",
      std::string(kSucceededResult), receipt_text, now, now, claim.row_id, claim.revision);
  if (!updated) return terminal(updated.error().text());
  if (*updated == 0) return terminal("tool execution revision or state conflict");
  auto reread = repos::get_tool_execution(conn, claim.row_id);
  if (!reread) return terminal(reread.error().text());
  if (!*reread) return terminal("succeeded execution must remain visible");
  return std::nullopt;
}

// The failure's summary: the text's lines joined by single spaces, cut to 500
// characters with "…"; a fixed text when nothing is left.
std::string failure_summary(std::string_view text) {
  std::string joined;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(line);
    }
    start = end + 1;
  }
  if (util::is_blank(joined)) return "domain tool returned an error";
  const auto points = util::code_points(joined);
  if (points.size() <= 500) return joined;
  std::string cut;
  for (std::size_t i = 0; i < 500; ++i) util::append_utf8(cut, points[i]);
  return cut + "…";
}

std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  std::size_t chars = 0;
  while (end < text.size() && chars < limit) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  return std::string(text.substr(0, end));
}

// The store jobs of the two endings of a claimed execution, as named types: a
// lambda written in a coroutine has no linkage, which unity builds warn about
// once the job's frame holds it.
struct SucceedJob {
  LedgerClaim claim;
  std::optional<std::string> receipt_text;

  std::optional<Problem> operator()(db::DbConnection& conn) const { return succeed_in_store(conn, claim, receipt_text); }
};

struct FailJob {
  LedgerClaim claim;
  std::string result_json;
  std::string message;
  types::ToolExecutionState target;

  std::optional<std::string> operator()(db::DbConnection& conn) const {
    auto moved = repos::record_tool_execution_domain_failure(conn, claim.row_id, claim.revision, target, message,
                                                             result_json);
    if (!moved) return moved.error().text();
    return std::nullopt;
  }
};

}  // namespace shadow_detail

std::optional<std::string> canonical_tool_arguments(const nlohmann::json& arguments) {
  try {
    // nlohmann::json keeps object members ordered by key bytes already.
    return arguments.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string tool_action_sha256(std::string_view tool_name, std::string_view canonical_arguments) {
  return util::sha256_hex(fmt::format("{}\n{}", tool_name, canonical_arguments));
}

void report_ledger_mismatch(const LedgerContext& context, std::string_view tool_name, std::string_view call_id,
                            std::string_view stage, std::string_view reason, std::string_view detail) {
  agent_core::RuntimeObservation observation;
  observation.first_id = context.run_id;
  observation.second_id = context.session_id;
  observation.kind = "tool_execution_shadow";
  observation.code = std::string(reason);
  observation.payload = nlohmann::ordered_json{{"stage", stage}, {"tool", tool_name}, {"callId", call_id}};
  agent_core::dispatch_runtime_observation(std::move(observation));
  util::logger("tolvane::agent")
      ->warn("tool execution shadow mismatch run_id={} tool={} call_id={} stage={} reason={} detail={}", context.run_id,
             tool_name, call_id, stage, reason, channels::redact_channel_log_text(detail));
}

LedgerClaimResult claim_ledger_row(db::DbConnection& conn, const std::string& run_id, const std::string& tool_call_id,
                                   const std::string& tool_name, bool receipt_capable, std::int64_t now_ms) {
  if (run_id.empty()) return LedgerClaimResult{std::nullopt, std::nullopt, "positive lease and owner are required"};
  for (int attempt = 0;; ++attempt) {
    auto once = shadow_detail::claim_once(conn, run_id, tool_call_id, tool_name, receipt_capable, now_ms);
    if (!once.retryable) return std::move(once.result);
    if (attempt + 1 >= kLedgerClaimAttempts) return LedgerClaimResult{std::nullopt, std::nullopt, once.retryable->text()};
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + 2 * attempt));
  }
}

boost::asio::awaitable<std::optional<LedgerClaim>> ledger_begin(std::shared_ptr<core::CoreConnection> store,
                                                                LedgerContext context,
                                                                std::optional<std::string> assistant_message_id,
                                                                std::string tool_call_id, std::string tool_name,
                                                                nlohmann::json arguments,
                                                                tools_core::ToolEffectProfile effect) {
  return shadow_detail::begin_flow(std::move(store),
                                   shadow_detail::BeginJob{std::move(context), std::move(assistant_message_id),
                                                           std::move(tool_call_id), std::move(tool_name), {},
                                                           std::move(effect), std::move(arguments)});
}

boost::asio::awaitable<void> ledger_complete_success(std::shared_ptr<core::CoreConnection> store, LedgerContext context,
                                                     LedgerClaim claim, std::optional<nlohmann::json> receipt,
                                                     std::optional<std::string> receipt_error) {
  if (!claim.claimed) co_return;
  if (claim.receipt_capable) {
    if (receipt_error) {
      report_ledger_mismatch(context, claim.tool_name, claim.tool_call_id, shadow_detail::kStageParity,
                             "DOMAIN_RECEIPT_READ_FAILED", *receipt_error);
      co_return;
    }
    if (!receipt) {
      report_ledger_mismatch(context, claim.tool_name, claim.tool_call_id, shadow_detail::kStageParity,
                             "DOMAIN_RECEIPT_MISSING", "receipt-capable tool returned no receipt");
      co_return;
    }
  }
  std::optional<std::string> receipt_text;
  if (receipt) receipt_text = canonical_tool_arguments(*receipt);
  shadow_detail::SucceedJob job{claim, receipt_text};
  auto task = run_store_job(std::move(store), std::move(job));
  auto problem = co_await std::move(task);
  if (problem) {
    report_ledger_mismatch(context, claim.tool_name, claim.tool_call_id, problem->stage, problem->reason,
                           problem->detail);
  }
}

boost::asio::awaitable<void> ledger_complete_failure(std::shared_ptr<core::CoreConnection> store, LedgerContext context,
                                                     LedgerClaim claim, std::string output_text,
                                                     std::optional<std::string> error_origin) {
  if (!claim.claimed) co_return;
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["isError"] = true;
  if (error_origin) result["errorOrigin"] = *error_origin;
  result["output"] = shadow_detail::first_chars(output_text, 8192);
  std::string result_json = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string message = shadow_detail::failure_summary(output_text);
  const auto target = claim.receipt_capable ? types::ToolExecutionState::unknown : types::ToolExecutionState::failed;
  shadow_detail::FailJob job{claim, std::move(result_json), std::move(message), target};
  auto task = run_store_job(std::move(store), std::move(job));
  auto refused = co_await std::move(task);
  if (refused) {
    report_ledger_mismatch(context, claim.tool_name, claim.tool_call_id, shadow_detail::kStageTerminal,
                           shadow_detail::kWriteFailed, *refused);
  }
}

}  // namespace hadrel::app::agent_run
