#include <hadrel_lib/tools/jobs/job_status.hpp>

#include <filesystem>
#include <system_error>
#include <thread>

#include <sys/stat.h>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_util/log.hpp>

namespace hadrel::app::jobs {

namespace job_status_detail {

repos::BackgroundJobState state_of(PublishedJobState state) {
  switch (state) {
    case PublishedJobState::running:
      return repos::BackgroundJobState::running;
    case PublishedJobState::exited:
      return repos::BackgroundJobState::exited;
    case PublishedJobState::killed:
      return repos::BackgroundJobState::killed;
    case PublishedJobState::unknown:
      break;
  }
  return repos::BackgroundJobState::unknown;
}

void journal_unavailable(std::string_view why) {
  util::logger("tolvane::jobs")->debug("job status journal unavailable: {}", why);
}

}  // namespace job_status_detail

std::shared_ptr<JobStatusProjection> JobStatusProjection::create(const tools_core::ToolContext& context,
                                                                 std::uint64_t log_baseline) {
  if (context.tool_call_id.empty()) return nullptr;
  std::shared_ptr<JobStatusProjection> projection(new JobStatusProjection());
  projection->db_path_ = context.main_db_path;
  projection->sink_ = context.events;
  projection->run_id_ = context.run_id;
  projection->session_id_ = context.session_id;
  projection->call_id_ = context.tool_call_id;
  projection->generation_ = context.run_generation;
  projection->log_baseline_ = log_baseline;
  return projection;
}

std::optional<std::uint64_t> JobStatusProjection::last_output_at_ms(const std::string& log_path) const {
  struct stat info {};
  if (::stat(log_path.c_str(), &info) != 0) return std::nullopt;
  if (static_cast<std::uint64_t>(info.st_size) <= log_baseline_ || info.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

void JobStatusProjection::raise_last_output(std::uint64_t value) noexcept {
  std::uint64_t current = last_output_at_.load();
  while (value > current && !last_output_at_.compare_exchange_weak(current, value)) {
  }
}

void JobStatusProjection::publish(std::string_view job_id, PublishedJobState state,
                                  std::optional<std::int32_t> exit_code, std::optional<std::uint64_t> last_output_at) {
  using namespace job_status_detail;
  if (last_output_at) raise_last_output(*last_output_at);
  agent_runtime::BackgroundJobStatusEvent event{run_id_, session_id_, call_id_, std::string(job_id), state_of(state),
                                                exit_code, std::nullopt};
  if (const auto last = last_output_at_.load(); last != 0) event.last_output_at_ms = last;
  auto conn = db::open_db_connection(db_path_);
  if (!conn) return journal_unavailable(conn.error().text());
  auto payload = agent_runtime::serialize_run_event(agent_runtime::RunEvent{event});
  if (!payload) return journal_unavailable(payload.error().message);
  for (int wait_ms = 3;; wait_ms += 2) {
    auto fail = [&](const db::DbError& error) {
      (void)db::db_execute(*conn, "ROLLBACK");
      if (db::db_error_is_busy(error) && wait_ms != 65) return true;
      journal_unavailable(error.text());
      return false;
    };
    if (auto begun = db::db_execute(*conn, "BEGIN"); !begun) {
      if (fail(begun.error())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        continue;
      }
      return;
    }
    auto run = repos::get_agent_run(*conn, run_id_);
    if (!run) {
      if (fail(run.error())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        continue;
      }
      return;
    }
    if (!*run) {
      (void)db::db_execute(*conn, "ROLLBACK");
      if (sink_) sink_->emit(agent_runtime::RunEvent{std::move(event)});
      return;
    }
    if ((*run)->session_id != session_id_ || static_cast<std::uint64_t>((*run)->generation) != generation_) {
      (void)db::db_execute(*conn, "ROLLBACK");
      return;
    }
    auto entry = repos::append_custom_run_event(*conn, run_id_, session_id_, "job.status", *payload);
    if (entry) {
      if (auto committed = db::db_execute(*conn, "COMMIT"); !committed) {
        entry = std::unexpected(committed.error());
      }
    }
    if (!entry) {
      if (fail(entry.error())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        continue;
      }
      return;
    }
    if (sink_) {
      sink_->emit_journaled(agent_runtime::JournaledRunEvent{agent_runtime::RunEvent{std::move(event)},
                                                             entry->journal_id, entry->state_version,
                                                             entry->generation});
    }
    return;
  }
}

bool JobStatusProjection::matches_run(const tools_core::ToolContext& context) const {
  return context.run_id == run_id_ && context.run_generation == generation_;
}

void JobStatusProjection::refresh(const tools_core::ToolContext& context, std::string_view job_id,
                                  const std::string& log_path) {
  if (!matches_run(context)) return;
  const std::uint64_t t = last_output_at_ms(log_path).value_or(0);
  const std::uint64_t previous = last_output_at_.load();
  raise_last_output(t);
  if (t <= previous || !sink_) return;
  sink_->emit(agent_runtime::RunEvent{agent_runtime::BackgroundJobStatusEvent{
      run_id_, session_id_, call_id_, std::string(job_id), repos::BackgroundJobState::running, std::nullopt, t}});
}

}  // namespace hadrel::app::jobs
