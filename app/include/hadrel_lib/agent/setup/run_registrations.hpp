// The process-wide registries a run registers itself in while it runs, and
// the guards that undo each registration when the run's future is dropped
// (success, failure, cancellation or a panic alike): the data-root activity,
// the background-job slot, the per-run side-car record and the host overlay.
// Every registry is safe for concurrent use; its lock is held only for one
// map update, and no release takes two registry locks.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::agent_setup {

// --- data-root activity ---

struct DataRootHolder {
  std::string session_id;
  bool superseded = false;
};

// Marks every holder of the same session under the root superseded, then
// inserts (or replaces) this run's holder with the flag clear.
void register_data_root_activity(const std::filesystem::path& data_root, const std::string& run_id,
                                 const std::string& session_id);
// The run's holder under the root, if any.
std::optional<DataRootHolder> data_root_holder(const std::filesystem::path& data_root, std::string_view run_id);
// No entry, or no holders and a last change that is absent or at least 60 s before `now`.
bool data_root_idle(const std::filesystem::path& data_root,
                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

class DataRootActivityGuard {
 public:
  DataRootActivityGuard(std::filesystem::path data_root, std::string run_id)
      : data_root_(std::move(data_root)), run_id_(std::move(run_id)) {}
  DataRootActivityGuard(const DataRootActivityGuard&) = delete;
  DataRootActivityGuard& operator=(const DataRootActivityGuard&) = delete;
  ~DataRootActivityGuard();

 private:
  std::filesystem::path data_root_;
  std::string run_id_;
};

// --- background-job registry ---

// The receiving end of a background job's one-shot result.
struct BackgroundJobSlot {
  std::mutex mutex;
  bool closed = false;
  std::optional<nlohmann::json> result;
};

// Replaces any slot under the key; returns the new one.
std::shared_ptr<BackgroundJobSlot> register_background_job(const std::string& key);
bool background_job_registered(std::string_view key);

class JobRegistryGuard {
 public:
  explicit JobRegistryGuard(std::string key) : key_(std::move(key)) {}
  JobRegistryGuard(const JobRegistryGuard&) = delete;
  JobRegistryGuard& operator=(const JobRegistryGuard&) = delete;
  // Removes the key's slot, closes it and drops a result already sent.
  ~JobRegistryGuard();

 private:
  std::string key_;
};

// --- per-run side-car records ---

struct RunSidecarRecord {
  std::mutex mutex;
  std::vector<nlohmann::json> pending;
  std::atomic<bool> superseded{false};
};

// The live record registered under the run id, if any.
std::shared_ptr<RunSidecarRecord> find_run_sidecar(std::string_view run_id);

class RunSidecarGuard {
 public:
  // Registers a fresh record; a live record already under the id is marked
  // superseded and emptied. An empty run id registers nothing.
  explicit RunSidecarGuard(std::string run_id);
  RunSidecarGuard(const RunSidecarGuard&) = delete;
  RunSidecarGuard& operator=(const RunSidecarGuard&) = delete;
  ~RunSidecarGuard();
  const std::shared_ptr<RunSidecarRecord>& record() const noexcept { return record_; }

 private:
  std::string run_id_;
  std::shared_ptr<RunSidecarRecord> record_;
};

// --- host overlays ---

// Adds one use of the key's overlay (the first registration keeps its record).
void register_host_overlay(const std::string& key, nlohmann::json overlay);
std::optional<std::uint32_t> host_overlay_uses(std::string_view key);

class HostOverlayGuard {
 public:
  explicit HostOverlayGuard(std::optional<std::string> key) : key_(std::move(key)) {}
  HostOverlayGuard(const HostOverlayGuard&) = delete;
  HostOverlayGuard& operator=(const HostOverlayGuard&) = delete;
  ~HostOverlayGuard();

 private:
  std::optional<std::string> key_;
};

}  // namespace hadrel::app::agent_setup
