#include <hadrel_lib/agent/run/terminal_ledger.hpp>

#include <hadrel_agent_core/budget/wait_time_registry.hpp>
#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_channels/log_redaction.hpp>
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/permission_rules.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_util/char_count.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

namespace hadrel::app::agent_run {
namespace terminal_ledger_detail {

using orchestration::RunWorkerOutcome;
using WorkerKind = orchestration::RunWorkerOutcome::Kind;

constexpr std::string_view kAgentTarget = "tolvane::agent";

std::string_view living_loop_word(LivingLoopMode mode) {
  switch (mode) {
    case LivingLoopMode::off:
      return "off";
    case LivingLoopMode::shadow:
      return "shadow";
    case LivingLoopMode::standard:
      break;
  }
  return "enforce";
}

agent_setup::RunEndState end_state(const RunParams& run) {
  return run.cells ? run.cells->end_state.get() : agent_setup::RunEndState{};
}

// The members both legacy `done` events carry.
agent_runtime::DoneEvent base_done_event(const RunParams& run, const agent_setup::RunEndState& state) {
  agent_runtime::DoneEvent done;
  done.run_id = run.run_id;
  done.stop_predicate = state.stop_predicate;
  done.gates_used = "none";
  done.living_loop = std::string(living_loop_word(run.living_loop));
  done.unattended = state.unattended;
  done.session_idle = true;
  return done;
}


// The event and the extras that start its journal payload.
struct TerminalRecord {
  agent_runtime::RunEvent event;
  nlohmann::json extras;
};

std::optional<TerminalRecord> terminal_record(const RunParams& run, const RunWorkerOutcome& outcome,
                                              db::DbConnection& conn) {
  switch (outcome.kind()) {
    case WorkerKind::succeeded: {
      auto normalized = outcome.normalize();
      return TerminalRecord{build_success_done_event(run, &conn), normalized->journal_payload()};
    }
    case WorkerKind::cancelled:
      return TerminalRecord{build_cancel_done_event(run, outcome.cancel_reason()),
                            nlohmann::json{{"reason", orchestration::cancel_reason_json(outcome.cancel_reason())}}};
    case WorkerKind::needs_reconciliation: {
      const auto state = end_state(run);
      nlohmann::json extras{{"reason", outcome.message()},
                            {"code", outcome.code()},
                            {"reasonCode", outcome.code()},
                            {"retryable", outcome.incomplete_work()},
                            {"stopPredicate", state.stop_predicate ? nlohmann::json(*state.stop_predicate)
                                                                   : nlohmann::json(nullptr)}};
      return TerminalRecord{build_terminal_error_event(run, outcome), std::move(extras)};
    }
    case WorkerKind::failed: {
      nlohmann::json extras{{"code", outcome.code()},
                            {"message", outcome.message()},
                            {"retryable", outcome.retryable()},
                            {"kind", outcome.category() ? nlohmann::json(*outcome.category()) : nlohmann::json(nullptr)},
                            {"detail", outcome.detail() ? nlohmann::json(*outcome.detail()) : nlohmann::json(nullptr)}};
      return TerminalRecord{build_terminal_error_event(run, outcome), std::move(extras)};
    }
    case WorkerKind::waiting:
      break;
  }
  return std::nullopt;
}

repos::RunStatus terminal_status(const RunWorkerOutcome& outcome) {
  switch (outcome.kind()) {
    case WorkerKind::succeeded:
      return repos::RunStatus::succeeded;
    case WorkerKind::cancelled:
      return repos::RunStatus::cancelled;
    case WorkerKind::needs_reconciliation:
      return repos::RunStatus::needs_reconciliation;
    default:
      return repos::RunStatus::failed;
  }
}

// One attempt: true/false as the function's answer, or a database error to retry.
db::DbResult<std::optional<agent_runtime::JournaledRunEvent>> journal_terminal_attempt_in_place(
    const RunParams& run, const RunWorkerOutcome& outcome) {
  auto conn = db::open_db_connection(run.paths.db_path.string());
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto record = terminal_record(run, outcome, *conn);
  if (!record) return std::optional<agent_runtime::JournaledRunEvent>{};
  auto serialized = agent_runtime::serialize_run_event(record->event);
  if (!serialized) return std::optional<agent_runtime::JournaledRunEvent>{};
  nlohmann::json payload = std::move(record->extras);
  for (auto& [key, value] : serialized->items()) {
    if (key != "type") payload[key] = value;
  }
  if (const auto code = payload.find("code"); code != payload.end() && code->is_string()) {
    nlohmann::json summary = nullptr;
    if (auto m = payload.find("message"); m != payload.end() && m->is_string()) {
      summary = *m;
    } else if (auto r = payload.find("reason"); r != payload.end() && r->is_string()) {
      summary = *r;
    }
    payload["terminalTrigger"] = nlohmann::json{{"code", *code}, {"safeSummary", summary}};
  }
  auto cause = repos::get_run_primary_cause_event(*conn, run.run_id);
  if (!cause) return std::unexpected(std::move(cause.error()));
  if (*cause) {
    payload["primaryCauseJournalId"] = (*cause)->journal_id;
    payload["primaryCause"] = (*cause)->payload;
  }
  auto moved = repos::set_agent_run_status(*conn, run.run_id, terminal_status(outcome), payload);
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (!*moved) return std::optional<agent_runtime::JournaledRunEvent>{};
  return std::optional<agent_runtime::JournaledRunEvent>{agent_runtime::JournaledRunEvent{
      std::move(record->event), (*moved)->journal_id, (*moved)->state_version, (*moved)->generation}};
}

// The attempt as one blocking job (its open and statements together), not a hop per statement.
db::DbResult<std::optional<agent_runtime::JournaledRunEvent>> journal_terminal_attempt(const RunParams& run,
                                                                               const RunWorkerOutcome& outcome) {
  return db::run_db_call([&] { return journal_terminal_attempt_in_place(run, outcome); });
}

// A path glob: "*" any run, "?" one byte, a backslash takes the next byte literally.
bool path_glob_matches(std::string_view text, std::string_view pattern) {
  std::size_t t = 0;
  std::size_t p = 0;
  std::optional<std::size_t> star;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_text = t;
      continue;
    }
    if (p < pattern.size()) {
      const bool escaped = pattern[p] == '\\' && p + 1 < pattern.size();
      const char want = escaped ? pattern[p + 1] : pattern[p];
      if ((!escaped && want == '?') || want == text[t]) {
        p += escaped ? 2 : 1;
        ++t;
        continue;
      }
    }
    if (!star) return false;
    p = *star;
    t = ++star_text;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool rule_path_matches(const repos::ToolHookRule& rule, std::optional<std::string_view> path) {
  if (!rule.contains || util::is_blank(*rule.contains)) return true;
  if (!path) return false;
  if (path_glob_matches(*path, *rule.contains)) return true;
  std::string single;
  for (std::size_t i = 0; i < path->size(); ++i) {
    single += (*path)[i];
    if ((*path)[i] == '\\' && i + 1 < path->size() && (*path)[i + 1] == '\\') ++i;
  }
  return path_glob_matches(single, *rule.contains);
}

}  // namespace terminal_ledger_detail

using namespace terminal_ledger_detail;

bool persist_run_terminal_ledger(agent_runtime::RunEventSink& sink, const RunParams& run,
                                 const orchestration::RunWorkerOutcome& outcome, const LedgerPause& pause) {
  if (!run.features.ledger_on()) return false;
  for (int k = 1;; ++k) {
    auto attempt = journal_terminal_attempt(run, outcome);
    if (attempt) {
      if (!*attempt) return false;
      sink.emit_journaled(**attempt);
      return true;
    }
    if (!db::db_error_is_busy(attempt.error()) || k >= kLedgerAttempts) {
      util::write_stderr_line(
          fmt::format("[tolvane]; run ledger terminal 写入失败（继续旧事件流）: {}", attempt.error().text()));
      return false;
    }
    const auto wait = std::chrono::milliseconds(2 * k + 1);
    if (pause) {
      pause(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

std::string cancel_reason_word(const orchestration::CancelReason& reason) {
  using K = orchestration::CancelReason::Kind;
  switch (reason.kind) {
    case K::user_requested:
      return "userRequested";
    case K::replaced:
      return "replaced";
    case K::shutdown:
      return "shutdown";
    case K::other:
      break;
  }
  const std::string_view trimmed = util::trim_unicode(reason.other_text);
  return trimmed.empty() ? std::string("other") : std::string(trimmed);
}

std::string cancel_reason_debug(const orchestration::CancelReason& reason) {
  using K = orchestration::CancelReason::Kind;
  switch (reason.kind) {
    case K::user_requested:
      return "UserRequested";
    case K::replaced:
      return "Replaced";
    case K::shutdown:
      return "Shutdown";
    case K::other:
      break;
  }
  return "Other(" + nlohmann::json(reason.other_text).dump() + ")";
}

agent_runtime::DoneEvent build_success_done_event(const RunParams& run, db::DbConnection* conn) {
  const auto state = end_state(run);
  agent_runtime::DoneEvent done = base_done_event(run, state);
  if (state.stop_verdict == "continue_pending_work" || state.pending_mark) {
    done.task_complete = false;
  } else if (state.stop_verdict == "optional_finish" && state.delivery && state.delivery_confirms) {
    done.task_complete = true;
  }
  done.delivery = state.delivery;
  if (conn) {
    if (auto messages = repos::list_session_messages(*conn, run.session_id)) {
      for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (it->role == "assistant" && it->run_id == run.run_id && !util::is_blank(it->content)) {
          done.final_message_id = it->id;
          done.content = it->content;
          break;
        }
      }
    }
  }
  return done;
}

agent_runtime::DoneEvent build_cancel_done_event(const RunParams& run, const orchestration::CancelReason& reason) {
  agent_runtime::DoneEvent done = base_done_event(run, end_state(run));
  done.task_complete = false;
  done.cancel_reason = cancel_reason_word(reason);
  return done;
}

agent_runtime::ErrorEvent build_terminal_error_event(const RunParams& run,
                                                     const orchestration::RunWorkerOutcome& outcome) {
  agent_runtime::ErrorEvent error;
  error.run_id = run.run_id;
  error.code = outcome.code();
  error.message = outcome.message();
  if (outcome.kind() == WorkerKind::needs_reconciliation) {
    error.retryable = outcome.incomplete_work();
    return error;
  }
  error.retryable = outcome.retryable();
  error.kind = outcome.category();
  error.detail = outcome.detail();
  error.quota_recovery = end_state(run).quota_recovery;
  error.quota_failure = quota_failure_for(run, outcome.code(), outcome.retryable());
  return error;
}

std::optional<repos::QuotaFailure> quota_failure_for(const RunParams& run, std::string_view code, bool retryable) {
  if (code != "QUOTA_EXCEEDED" || retryable) return std::nullopt;
  return end_state(run).quota_failure;
}

std::string run_failure_log_line(const RunParams& run, std::string_view code, const std::optional<std::string>& kind,
                                 bool retryable, std::string_view message, const std::optional<std::string>& detail) {
  return fmt::format("run failed run_id={} session={} code={} kind={} retryable={} message={} detail={}", run.run_id,
                     util::sha256_hex(run.session_id), code, kind ? *kind : "-", retryable,
                     util::cut_chars(channels::redact_channel_log_text(message), 240),
                     detail ? util::cut_chars(channels::redact_channel_log_text(*detail), 300) : std::string("-"));
}

void log_run_failure(const RunParams& run, std::string_view code, const std::optional<std::string>& kind,
                     bool retryable, std::string_view message, const std::optional<std::string>& detail) {
  util::logger(kAgentTarget)->error("{}", run_failure_log_line(run, code, kind, retryable, message, detail));
}

void report_failure_message_persist_error(const RunParams& run, std::string_view code, std::string_view error) {
  util::logger(kAgentTarget)
      ->error("run failure message persist failed run_id={} code={} error={}", run.run_id, code, error);
  util::write_stderr_line(fmt::format("[tolvane] run 失败消息落库失败（不影响终态）: {}", error));
}

std::expected<void, std::string> persist_resume_message(db::DbConnection& conn, const RunParams& run,
                                                        std::string_view text, std::string_view source) {
  repos::MessageRecord message;
  message.session_id = run.session_id;
  message.role = "user";
  message.run_id = run.run_id;
  message.content = agent_core::wrap_internal_context(source, text);
  message.source = std::string(source);
  message.created_at = util::now_unix_ms();
  auto stored = repos::append_session_message(conn, std::move(message));
  if (!stored) {
    return std::unexpected("持久化用户消息失败，无法保证下一轮按预期继续：" + stored.error().text());
  }
  return {};
}

std::optional<repos::ToolHookRule> find_tool_hook(const std::vector<repos::ToolHookRule>& rules,
                                                  std::string_view event, std::string_view tool,
                                                  std::optional<std::string_view> path) {
  auto matches = [&](const repos::ToolHookRule& rule) {
    return rule.event == event && repos::permission_pattern_matches(tool, rule.tool_pattern) &&
           rule_path_matches(rule, path);
  };
  for (std::string_view action : {"deny", "approve", "notice", "params"}) {
    for (const auto& rule : rules) {
      if (rule.action == action && matches(rule)) return rule;
    }
  }
  for (const auto& rule : rules) {
    if (rule.action != "deny" && rule.action != "approve" && rule.action != "notice" && rule.action != "params" &&
        matches(rule)) {
      return rule;
    }
  }
  return std::nullopt;
}

void emit_run_end_notices(db::DbConnection& conn, const RunParams& run, agent_runtime::RunEventSink& sink,
                          const std::vector<repos::ToolHookRule>& rules) {
  for (std::string_view event : {"stop", "complete"}) {
    std::vector<std::string> notices;
    auto add = [&](const std::string& message) {
      if (std::find(notices.begin(), notices.end(), message) == notices.end()) notices.push_back(message);
    };
    for (std::string_view tool : {std::string_view("*"), event}) {
      auto rule = find_tool_hook(rules, event, tool, std::nullopt);
      if (rule && rule->action == "notice" && rule->message && !util::is_blank(*rule->message)) add(*rule->message);
    }
    for (const auto& rule : rules) {
      if (rule.event != event || rule.action != "notice" || !rule.message || util::is_blank(*rule.message)) continue;
      const std::string_view pattern = util::trim_unicode(rule.tool_pattern);
      if (pattern == "*" || util::ascii_lower(pattern) == util::ascii_lower(event) ||
          repos::permission_pattern_matches("*", rule.tool_pattern) ||
          repos::permission_pattern_matches(event, rule.tool_pattern)) {
        add(*rule.message);
      }
    }
    for (const auto& message : notices) {
      const std::string text = fmt::format("[工具钩子·{}] {}", event, message);
      if (auto stored = persist_resume_message(conn, run, text, "system"); !stored) {
        util::write_stderr_line(fmt::format("[agent] stop/complete 钩子写消息失败: {}", stored.error()));
      }
      (void)repos::append_custom_run_event(conn, run.run_id, run.session_id, fmt::format("run.tool_hook_{}", event),
                                           nlohmann::json{{"message", message}});
      sink.emit(agent_runtime::RunPhaseEvent{run.run_id, fmt::format("tool_hook_{}", event), message, std::nullopt});
    }
  }
}

agent_runtime::SessionStatsEvent build_session_stats(const RunParams& run, const SessionStatsInputs& in) {
  const auto waited_totals = agent_core::session_wait_totals(run.session_id);
  const std::uint64_t user_ms = waited_totals.user_answer_ms;
  const std::uint64_t approval_ms = waited_totals.approval_ms;
  agent_runtime::SessionStatsEvent stats;
  stats.run_id = run.run_id;
  stats.session_id = run.session_id;
  stats.turns = in.turns;
  stats.steps = in.steps;
  stats.llm_ms = in.llm_ms;
  const std::uint64_t waited = user_ms + approval_ms;
  stats.tool_ms = in.tool_ms > waited ? in.tool_ms - waited : 0;
  stats.wait_user_ms = user_ms;
  stats.wait_approval_ms = approval_ms;
  if (in.output_tokens != 0 && in.llm_ms != 0) {
    stats.decode_tok_per_sec = static_cast<double>(in.output_tokens) * 1000.0 / static_cast<double>(in.llm_ms);
  }
  if (in.input_tokens != 0 && in.cached_known) {
    stats.cache_hit_percent =
        static_cast<std::uint8_t>(std::min(in.input_tokens, in.cached_tokens) * 100 / in.input_tokens);
  }
  stats.input_tokens = in.input_tokens;
  stats.output_tokens = in.output_tokens;
  return stats;
}

void emit_session_stats(agent_runtime::RunEventSink& sink, const RunParams& run, const SessionStatsInputs& in) {
  sink.emit(build_session_stats(run, in));
}

}  // namespace hadrel::app::agent_run
