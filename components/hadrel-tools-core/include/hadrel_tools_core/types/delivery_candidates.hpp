// The run's registry of delivery candidates: the files that tools wrote and
// that may be handed to the user, with their kind, display name, path and
// area, and the purposes that tool calls declared for paths.
// Safe for concurrent use: every access takes the registry's own short lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace hadrel::tools_core {

struct ArtifactBaseline;

struct DeliveryCandidate {
  std::string kind;  // the written-file kind ("markdown", "html", "text", ...)
  std::string name;  // display name
  std::string path;  // resolved path
  std::string area;  // "primary", "intermediate" or "hidden"
  bool operator==(const DeliveryCandidate&) const = default;
};

// A file sampled for delivery, in the form of a pending artifact candidate:
// two descriptive texts (kind word, title), its path and whether to announce it.
struct SampledCandidate {
  std::string kind;
  std::string title;
  std::string path;
  bool publish = true;
  bool operator==(const SampledCandidate&) const = default;
};

// Reads the candidate files (paths already in the ledger are passed along to
// be skipped); blocks on the file system. An error text when sampling fails.
using CandidateSampler = std::function<std::expected<std::vector<SampledCandidate>, std::string>(
    const std::vector<std::string>& paths, const std::set<std::string>& known)>;

// A delivered file as the ledger fixed it: path, SHA-256 (lower-case hex) and size.
struct DeliverySnapshotEntry {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const DeliverySnapshotEntry&) const = default;
};

// The candidate table's version: the input generation (raised by new user
// input, saturating) and the count of changes to the table.
using DeliveryLedgerVersion = std::pair<std::uint64_t, std::uint64_t>;

// What the end-of-turn delivery checks keep beside the candidate table.
struct DeliveryLedger {
  DeliveryLedgerVersion version{0, 0};
  std::optional<DeliveryLedgerVersion> registered_version;  // copy at the last registration
  CandidateSampler sampler;                                 // none: nothing is sampled
  std::set<std::uint8_t> required_kinds;                    // document kind bytes (docx 0 ... pdf 3)
  std::set<std::uint8_t> delivered_kinds;
  std::set<std::string> excluded_paths;                     // normalised
  std::vector<DeliverySnapshotEntry> snapshots;
  std::optional<DeliveryLedgerVersion> snapshot_version;    // the version the snapshots were taken at
  std::set<std::pair<std::string, std::string>> delivered;  // (revision identity, digest)
  std::uint32_t turn_registrations = 0;                     // per turn

  // The snapshot list, when it was taken at the current version; else empty.
  std::vector<DeliverySnapshotEntry> current_snapshots() const {
    return snapshot_version == version ? snapshots : std::vector<DeliverySnapshotEntry>{};
  }
  bool complete() const { return snapshot_version == version && !snapshots.empty(); }
  bool up_to_date() const { return registered_version == version; }
};

class DeliveryCandidateRegistry {
 public:
  void add(DeliveryCandidate candidate);
  // Runs `f(ledger, candidates)` under the registry's lock; keep it short.
  template <class F>
  decltype(auto) with_ledger(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(ledger_, candidates_);
  }
  // New user input: the per-turn counters start afresh and the generation rises.
  void note_user_input();
  void set_purpose(const std::string& path, std::string purpose);
  std::vector<DeliveryCandidate> snapshot() const;
  std::optional<std::string> purpose_of(const std::string& path) const;
  // The files that existed before the run's tools ran; the first stored baseline stays.
  bool store_baseline_once(std::shared_ptr<const ArtifactBaseline> baseline);
  std::shared_ptr<const ArtifactBaseline> baseline() const;

 private:
  std::shared_ptr<const ArtifactBaseline> baseline_;
  mutable std::mutex mutex_;
  std::vector<DeliveryCandidate> candidates_;
  std::map<std::string, std::string> purposes_;
  DeliveryLedger ledger_;
};

}  // namespace hadrel::tools_core
