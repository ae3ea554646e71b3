// run.get and run.events: the run's ledger row and its event journal, read
// under the core database lock on the blocking pool.
#include <hadrel_lib/host/agent_backend.hpp>

#include <hadrel_db/db_bridge.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/artifacts_repo.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_types/artifact_class.hpp>

#include <algorithm>
#include <set>

namespace hadrel::app {
namespace agent_run_reads_detail {

using device_agent::RpcError;

constexpr std::int32_t kReadError = -32603;
constexpr std::int64_t kDefaultPage = 200;
constexpr std::int64_t kMaxPage = 1000;
constexpr std::int64_t kMaxScannedRows = 5000;

RpcError read_error(const db::DbError& error) { return RpcError{kReadError, error.text(), std::nullopt}; }

device_agent::RpcRunView run_view(repos::AgentRunRecord r) {
  device_agent::RpcRunView v;
  v.run_id = std::move(r.run_id);
  v.session_id = std::move(r.session_id);
  v.source = std::string(types::word_of(r.source));
  v.status = std::string(repos::run_status_text(r.status));
  v.mode = std::move(r.mode);
  v.state_version = r.state_version;
  v.generation = r.generation;
  v.started_at = r.started_at;
  v.finished_at = r.finished_at;
  v.error_code = std::move(r.error_code);
  v.error_message = std::move(r.error_message);
  v.primary_cause_journal_id = r.primary_cause_journal_id;
  v.created_at = r.created_at;
  v.updated_at = r.updated_at;
  return v;
}

device_agent::RpcRunEventView event_view(repos::RunJournalEntry e) {
  return device_agent::RpcRunEventView{e.journal_id, std::move(e.run_id), std::move(e.session_id),
                                       std::move(e.event_type), e.state_version, e.generation,
                                       e.schema_version, std::move(e.payload), e.created_at};
}

const std::string* text_member(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Whether an event of the journal reaches a shell that asked for no intermediate artifacts.
bool shown_without_intermediate(const nlohmann::json& payload, const std::optional<std::set<std::string>>& primary) {
  const auto* type = text_member(payload, "type");
  if (!type || (*type != "artifact_delivered" && *type != "artifact")) return true;
  if (primary) {
    if (const auto* id = text_member(payload, "artifactId")) return primary->contains(*id);
  }
  const auto* tier = text_member(payload, "deliveryTier");
  if (*type == "artifact_delivered") {
    if (tier) return *tier == "primary";
    const auto* path = text_member(payload, "logicalPath");
    if (!path) path = text_member(payload, "path");
    const auto* kind = text_member(payload, "kind");
    const auto cls = types::classify_artifact_path(path ? *path : std::string_view{}, kind ? *kind : std::string_view{});
    return cls.role == types::ArtifactRole::primary;
  }
  return !tier || (*tier != "hidden" && *tier != "intermediate");
}

std::expected<std::vector<device_agent::RpcRunEventView>, RpcError> read_events(
    db::DbConnection& conn, const device_agent::RunEventsRequest& request) {
  const std::int64_t page = request.limit ? std::clamp<std::int64_t>(*request.limit, 1, kMaxPage) : kDefaultPage;
  const bool everything = request.include_intermediate.value_or(false);
  const std::int64_t batch = everything ? page : std::clamp<std::int64_t>(page, kDefaultPage, kMaxPage);

  std::optional<std::set<std::string>> primary;
  if (!everything) {
    std::optional<std::string> session = request.session_id;
    if (!session && request.run_id) {
      auto run = repos::get_agent_run(conn, *request.run_id);
      if (!run) return std::unexpected(read_error(run.error()));
      if (*run) session = (*run)->session_id;
    }
    if (session) {
      auto artifacts = repos::list_session_artifacts(conn, *session);
      if (!artifacts) return std::unexpected(read_error(artifacts.error()));
      primary.emplace();
      for (const auto& a : *artifacts) {
        if (a.artifact_class.role == types::ArtifactRole::primary) primary->insert(a.id);
      }
    }
  }

  std::vector<device_agent::RpcRunEventView> out;
  std::int64_t cursor = std::max<std::int64_t>(request.after_cursor.value_or(0), 0);
  std::int64_t scanned = 0;
  for (;;) {
    repos::RunEventQuery query{cursor, batch, request.session_id, request.run_id};
    auto rows = repos::list_run_events_after(conn, query);
    if (!rows) return std::unexpected(read_error(rows.error()));
    const std::int64_t before = cursor;
    for (auto& row : *rows) {
      cursor = row.journal_id;
      if (static_cast<std::int64_t>(out.size()) < page && (everything || shown_without_intermediate(row.payload, primary))) {
        out.push_back(event_view(std::move(row)));
      }
    }
    scanned += static_cast<std::int64_t>(rows->size());
    const bool full = static_cast<std::int64_t>(rows->size()) == batch;
    if (!full || cursor <= before || scanned >= kMaxScannedRows || static_cast<std::int64_t>(out.size()) >= page) break;
  }
  return out;
}

// The store jobs of the two reads, as named types: lambdas written in a
// coroutine have no linkage, which unity builds warn about once a job's frame
// holds one.
struct RunGetJob {
  std::shared_ptr<core::CoreState> core;
  std::string run_id;

  std::expected<std::optional<device_agent::RpcRunView>, device_agent::RpcError> operator()() const {
    auto lock = core::core_db_lock(*core);
    auto run = repos::get_agent_run(lock.connection(), run_id);
    if (!run) return std::unexpected(read_error(run.error()));
    if (!*run) return std::optional<device_agent::RpcRunView>{};
    return run_view(std::move(**run));
  }
};

struct RunEventsJob {
  std::shared_ptr<core::CoreState> core;
  device_agent::RunEventsRequest request;

  std::expected<std::vector<device_agent::RpcRunEventView>, device_agent::RpcError> operator()() const {
    auto lock = core::core_db_lock(*core);
    return read_events(lock.connection(), request);
  }
};

}  // namespace agent_run_reads_detail

// Both reads run as one job on the blocking pool; the worker goes on meanwhile.
AgentBackend::Op<std::optional<device_agent::RpcRunView>> AgentBackend::get_rpc_run(std::string run_id) {
  if (!config_.core) co_return std::unexpected(not_available_in_build("the run store", "run.get"));
  auto job = db::run_db_job(agent_run_reads_detail::RunGetJob{config_.core, std::move(run_id)});
  co_return co_await std::move(job);
}

AgentBackend::Op<std::vector<device_agent::RpcRunEventView>> AgentBackend::list_rpc_run_events(
    device_agent::RunEventsRequest request) {
  if (!config_.core) co_return std::unexpected(not_available_in_build("the run store", "run.events"));
  auto job = db::run_db_job(agent_run_reads_detail::RunEventsJob{config_.core, std::move(request)});
  co_return co_await std::move(job);
}

}  // namespace hadrel::app
