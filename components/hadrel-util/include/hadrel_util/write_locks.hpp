// Process-wide per-path write locks and package gates. Keys are canonical paths
// (see resolve_target_path), compared component by component.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace hadrel::util {

namespace write_locks_detail {
struct PathLock;
struct PackageGate;
}  // namespace write_locks_detail

// Holds one per-path lock until dropped. Move-only; REQUIRES external synchronization.
class PathWriteGuard {
 public:
  explicit PathWriteGuard(std::shared_ptr<write_locks_detail::PathLock> lock);
  PathWriteGuard(PathWriteGuard&&) noexcept = default;
  PathWriteGuard& operator=(PathWriteGuard&&) noexcept;
  PathWriteGuard(const PathWriteGuard&) = delete;
  PathWriteGuard& operator=(const PathWriteGuard&) = delete;
  ~PathWriteGuard();

 private:
  void release() noexcept;
  std::shared_ptr<write_locks_detail::PathLock> lock_;
  int exceptions_at_entry_ = 0;  // an exception unwinding past the guard poisons the lock
};

// Blocks while another holder has the lock: call from the blocking pool only.
// Fails with "文件锁不可用" or "文件写入锁不可用" when a lock is poisoned.
std::expected<PathWriteGuard, std::string> acquire_path_write_lock(const std::filesystem::path& key);
// Number of entries in the lock table (live or not yet purged); for diagnostics.
std::size_t path_write_lock_table_size();

// A package gate held in shared or exclusive state. Ends its phase when dropped
// unless ended explicitly before. Move-only; REQUIRES external synchronization.
class PackageGateHandle {
 public:
  enum class Mode { Shared, Exclusive };
  PackageGateHandle(std::shared_ptr<write_locks_detail::PackageGate> gate, Mode mode);
  PackageGateHandle(PackageGateHandle&&) noexcept = default;
  PackageGateHandle& operator=(PackageGateHandle&&) noexcept;
  PackageGateHandle(const PackageGateHandle&) = delete;
  PackageGateHandle& operator=(const PackageGateHandle&) = delete;
  ~PackageGateHandle();

  Mode mode() const noexcept { return mode_; }
  bool active() const noexcept { return gate_ != nullptr; }

 private:
  friend void gate_end_shared(PackageGateHandle& handle);
  friend void gate_end_exclusive(PackageGateHandle& handle);
  void end() noexcept;
  std::shared_ptr<write_locks_detail::PackageGate> gate_;
  Mode mode_;
};

// Fails with "SKILL_PACKAGE_BUSY" while the gate is exclusive or has users;
// path resolution failures are returned as their texts.
std::expected<PackageGateHandle, std::string> gate_try_exclusive(const std::filesystem::path& package_dir);
// Waits while the gate is exclusive, then counts one more user.
std::expected<PackageGateHandle, std::string> gate_begin_shared(const std::filesystem::path& package_dir);
// Exclusive or in use; a path that cannot be resolved is not busy.
bool gate_is_busy(const std::filesystem::path& package_dir);
// End the handle's phase now (no-op when already ended or of the other mode).
void gate_end_shared(PackageGateHandle& handle);
void gate_end_exclusive(PackageGateHandle& handle);

}  // namespace hadrel::util
