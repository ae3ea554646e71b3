#include <hadrel_lib/boot/orphan_run_sweep.hpp>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app {

namespace orphan_run_sweep_detail {

constexpr std::string_view kOrphanMessage = "run orphaned: host restarted before completion";

// Runs waiting on a live wait of their current generation survive a restart.
constexpr std::string_view kCandidatesSql =
    "SELECT run_id, state_version, COALESCE(heartbeat_at, updated_at, created_at), updated_at FROM agent_runs "
    "WHERE status IN ('accepted','queued','running','waiting_approval','waiting_user','waiting_external',"
    "'verifying','cancel_requested') AND NOT (status IN ('waiting_approval','waiting_user','waiting_external') "
    "AND EXISTS (SELECT 1 FROM run_waits w WHERE w.run_id = agent_runs.run_id AND w.generation = "
    "agent_runs.generation AND w.status IN ('pending','resolved','claimed'))) AND "
    "(COALESCE(heartbeat_at, updated_at, created_at) < ? OR updated_at <= ?) ORDER BY created_at ASC";

struct Candidate {
  std::string run_id;
  std::int64_t state_version = 0;
  std::int64_t last_alive = 0;
  std::int64_t updated_at = 0;
};

struct ClosedRun {
  std::string run_id;
  std::string session_id;
  std::string code;
};

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::min()
                                                       : std::numeric_limits<std::int64_t>::max();
  return out;
}

db::DbResult<std::vector<Candidate>> read_candidates(db::DbConnection& conn, std::int64_t cutoff,
                                                     std::int64_t exited_at) {
  auto rows = conn.query_rows(kCandidatesSql, {db::DbValue::integer(cutoff), db::DbValue::integer(exited_at)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Candidate> candidates;
  for (const db::DbRow& row : *rows) {
    auto run_id = row.get_string(0);
    auto version = row.get_i64(1);
    auto alive = row.get_i64(2);
    auto updated = row.get_i64(3);
    if (!run_id) return std::unexpected(std::move(run_id.error()));
    if (!version) return std::unexpected(std::move(version.error()));
    if (!alive) return std::unexpected(std::move(alive.error()));
    if (!updated) return std::unexpected(std::move(updated.error()));
    candidates.push_back({std::move(*run_id), *version, *alive, *updated});
  }
  return candidates;
}

}  // namespace orphan_run_sweep_detail

std::int64_t orphan_run_stale_ms() {
  const char* raw = std::getenv("HADREL_ORPHAN_RUN_STALE_MS");
  if (raw == nullptr) return kDefaultOrphanRunStaleMs;
  std::string_view text = util::trim_unicode(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return kDefaultOrphanRunStaleMs;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return kDefaultOrphanRunStaleMs;
  return value;
}

std::optional<repos::InterruptedRunRecovery> interrupted_run_recovery_from_env() {
  const char* profile = std::getenv("HADREL_HOST_PROFILE");
  if (profile == nullptr || std::string_view(profile) != "embed") return std::nullopt;
  const char* document = std::getenv("HADREL_STDIO_INTERRUPTED_RUNS");
  if (document == nullptr) return std::nullopt;
  return repos::parse_interrupted_run_recovery(document);
}

std::size_t sweep_orphan_runs(const core::CoreState& state, std::int64_t stale_ms,
                              const std::optional<repos::InterruptedRunRecovery>& recovery) {
  namespace d = orphan_run_sweep_detail;
  auto log = util::logger("tolvane::lifecycle");
  const std::int64_t now = util::now_unix_ms();
  const std::int64_t cutoff = d::saturating_sub(now, stale_ms);

  std::vector<d::ClosedRun> closed;
  {
    auto lock = core::core_db_lock(state);
    auto candidates = d::read_candidates(lock.connection(), cutoff, recovery ? recovery->exited_at : 0);
    if (!candidates) {
      log->warn("orphan run sweep skipped error={}", candidates.error().text());
      util::write_stderr_line(fmt::format("[tolvane-core] orphan run sweep skipped: {}", candidates.error().text()));
      return 0;
    }
    for (const d::Candidate& run : *candidates) {
      std::string_view code;
      std::string_view reason;
      if (recovery && recovery->run_ids.contains(run.run_id)) {
        if (recovery->exited_at < std::max(run.last_alive, run.updated_at)) continue;  // alive after the exit
        code = "CORE_PROCESS_EXIT";
        reason = "core_process_exit";
      } else if (run.last_alive < cutoff) {
        code = "INTERNAL";
        reason = "orphan_sweep";
      } else {
        continue;
      }
      const nlohmann::json error{{"code", code}, {"message", d::kOrphanMessage}, {"reason", reason}};
      auto changed = repos::commit_agent_run_transition(lock.connection(), run.run_id, run.state_version,
                                                        repos::RunStatus::lost, error, std::nullopt);
      if (!changed || !*changed) continue;  // moved on meanwhile: not ours to close
      closed.push_back({run.run_id, (*changed)->session_id, std::string(code)});
    }
  }

  log->info("orphan run sweep marked={}", closed.size());
  if (!closed.empty())
    util::write_stderr_line(fmt::format("[tolvane-core] orphan run sweep: {} run(s) marked lost", closed.size()));

  for (const d::ClosedRun& run : closed) {
    repos::MessageRecord message;
    message.session_id = run.session_id;
    message.role = "assistant";
    message.content = run.code == "CORE_PROCESS_EXIT" ? std::string("CORE_PROCESS_EXIT") : std::string(d::kOrphanMessage);
    message.run_id = run.run_id;
    message.source = fmt::format("\nrun_error:{}", run.code);
    message.created_at = util::now_unix_ms();
    auto lock = core::core_db_lock(state);
    if (auto appended = repos::append_session_message(lock.connection(), std::move(message)); !appended) {
      log->warn("orphan run failure message skipped run_id={} error={}", run.run_id, appended.error().text());
      util::write_stderr_line(fmt::format("[tolvane-core] orphan run {} failure message skipped: {}", run.run_id,
                                          appended.error().text()));
    }
  }
  return closed.size();
}

}  // namespace hadrel::app
