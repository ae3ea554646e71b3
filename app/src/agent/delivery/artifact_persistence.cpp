#include <hadrel_lib/agent/delivery/artifact_persistence.hpp>

#include <cstdio>
#include <map>
#include <set>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_repos/artifacts_repo.hpp>
#include <hadrel_types/artifact_class.hpp>
#include <hadrel_util/jail_dir.hpp>

namespace hadrel::app::agent_delivery {
namespace artifact_persistence_detail {

struct Stored {
  repos::ArtifactRecord record;
  bool publish = false;
};

// With a storage root the file is read only through that confinement; a file
// it cannot reach is still recorded, without content.
db::DbResult<repos::ArtifactRecord> insert(db::DbConnection& conn, const ArtifactStoreTarget& target,
                                           repos::ArtifactRecord record) {
  if (!target.storage_root) {
    auto recorded = repos::record_artifact_file(conn, std::move(record), target.snapshot_root);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return std::move(recorded->record);
  }
  auto bytes = [&]() -> util::IoResult<std::string> {
    auto jail = util::open_jail_root(*target.storage_root);
    if (!jail) return std::unexpected(jail.error());
    return util::jail_read_file(*jail, record.path);
  }();
  if (bytes) {
    auto recorded = repos::record_artifact_bytes(conn, std::move(record), target.snapshot_root, *bytes);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return std::move(recorded->record);
  }
  return repos::upsert_artifact_unversioned(conn, std::move(record));
}

void report_failure(const std::string& path, const std::string& error) {
  const std::string line = "[artifacts] 产物落库失败（" + path + "）: " + error + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace artifact_persistence_detail

void PendingArtifacts::append(std::vector<PendingArtifact> more) {
  std::lock_guard lock(mutex_);
  for (auto& item : more) pending_.push_back(std::move(item));
}

std::vector<PendingArtifact> PendingArtifacts::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, {});
}

std::vector<PendingArtifact> PendingArtifacts::snapshot() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::vector<PendingArtifact> persist_artifacts(db::DbConnection& conn, const ArtifactStoreTarget& target,
                                               agent_runtime::RunEventSink* sink,
                                               const std::vector<PendingArtifact>& candidates, bool mark_primary_images) {
  using namespace artifact_persistence_detail;
  std::set<std::string> handled;
  std::vector<Stored> stored;
  std::vector<PendingArtifact> failed;
  for (const auto& candidate : candidates) {
    if (!handled.insert(types::normalize_artifact_path(candidate.path)).second) continue;
    repos::ArtifactRecord record;
    record.session_id = target.session_id;
    record.run_id = target.run_id;
    record.kind = candidate.kind;
    record.title = candidate.title;
    record.path = candidate.path;
    auto inserted = insert(conn, target, std::move(record));
    if (!inserted) {
      report_failure(candidate.path, inserted.error().text());
      failed.push_back(candidate);
      continue;
    }
    stored.push_back({std::move(*inserted), candidate.publish});
  }

  // Events carry the rows as stored: their classification and title come from the table.
  if (auto rows = repos::list_run_artifacts(conn, target.session_id, target.run_id)) {
    std::map<std::string, const repos::ArtifactRecord*> by_id;
    for (const auto& row : *rows) by_id[row.id] = &row;
    for (auto& item : stored) {
      if (auto it = by_id.find(item.record.id); it != by_id.end()) {
        item.record.title = it->second->title;
        item.record.artifact_class = it->second->artifact_class;
      }
    }
  }
  if (sink) {
    for (auto& item : stored) {
      if (!item.publish) continue;
      const bool primary_image = item.record.artifact_class.kind == types::ArtifactKind::image &&
                                 item.record.artifact_class.role == types::ArtifactRole::primary;
      const std::uint64_t tier = primary_image && mark_primary_images ? 1 : 2;
      agent_runtime::ArtifactEvent event;
      event.run_id = target.run_id;
      event.artifact_id = item.record.id;
      event.kind = item.record.kind;
      event.title = item.record.title;
      event.path = item.record.path;
      sink->emit_at(std::move(event), tier, 0);
    }
  }
  return failed;
}

void flush_pending_artifacts(db::DbConnection& conn, const ArtifactStoreTarget& target,
                             agent_runtime::RunEventSink* sink, PendingArtifacts& pending,
                             tools_core::DeliveryCandidateRegistry* ledger) {
  std::vector<PendingArtifact> taken = pending.take();
  if (taken.empty()) return;
  // A run that keeps a delivery ledger shows its primary images first.
  const bool mark_primary_images =
      ledger && ledger->with_ledger([](const tools_core::DeliveryLedger& l, const auto&) { return bool(l.sampler); });
  auto failed = persist_artifacts(conn, target, sink, taken, mark_primary_images);
  if (!failed.empty()) pending.append(std::move(failed));
}

}  // namespace hadrel::app::agent_delivery
