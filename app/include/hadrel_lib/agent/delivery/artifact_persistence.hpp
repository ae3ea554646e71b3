// Files a run produced become rows of the session's artifact table in
// batches: candidates wait in a list the run's tasks share, and a flush
// stores them (with an immutable snapshot of each file), announces the
// stored ones with `artifact` events and keeps what could not be stored for
// the next flush.
//
// PendingArtifacts is safe for concurrent use (its lock is held only to take
// or give back candidates); persist/flush block on SQL and the file system.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <hadrel_tools_core/types/delivery_candidates.hpp>

namespace hadrel::db {
class DbConnection;
}
namespace hadrel::agent_runtime {
class RunEventSink;
}

namespace hadrel::app::agent_delivery {

// A produced file waiting to be stored: kind word, title, path and whether to announce it.
using PendingArtifact = tools_core::SampledCandidate;

class PendingArtifacts {
 public:
  void append(std::vector<PendingArtifact> more);
  std::vector<PendingArtifact> take();
  std::vector<PendingArtifact> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PendingArtifact> pending_;
};

struct ArtifactStoreTarget {
  std::string session_id;
  std::string run_id;
  // The run's private artifact directory; files are then read only inside it.
  std::optional<std::string> storage_root;
  std::filesystem::path snapshot_root;  // where revision snapshots are kept
};

// Stores each candidate once per normalised path and returns those that failed.
std::vector<PendingArtifact> persist_artifacts(db::DbConnection& conn, const ArtifactStoreTarget& target,
                                               agent_runtime::RunEventSink* sink,
                                               const std::vector<PendingArtifact>& candidates, bool mark_primary_images);

// Takes the pending list, stores it and gives back the failures behind anything added meanwhile.
void flush_pending_artifacts(db::DbConnection& conn, const ArtifactStoreTarget& target,
                             agent_runtime::RunEventSink* sink, PendingArtifacts& pending,
                             tools_core::DeliveryCandidateRegistry* ledger);

}  // namespace hadrel::app::agent_delivery
