#include <hadrel_util/write_locks.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>

#include <hadrel_util/file_safety.hpp>

namespace hadrel::util {

namespace write_locks_detail {

struct PathLock {
  std::mutex mutex;
  std::atomic<bool> poisoned{false};
};

struct PackageGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool exclusive = false;
  unsigned users = 0;
};

// A table of weak handles keyed by path; entries whose object died are purged
// on every look-up, so it never outgrows the live handles by more than one.
template <class T>
class WeakTable {
 public:
  // Returns the live object for `key`, creating it when absent; nullptr when poisoned.
  std::shared_ptr<T> get_or_create(const std::filesystem::path& key) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return nullptr;
    try {
      std::erase_if(entries_, [](const auto& e) { return e.second.expired(); });
      if (auto it = entries_.find(key); it != entries_.end()) {
        if (auto live = it->second.lock()) return live;
      }
      auto created = std::make_shared<T>();
      entries_.insert_or_assign(key, created);
      return created;
    } catch (...) {
      // A failure half way through leaves the table in an unknown state.
      poisoned_ = true;
      throw;
    }
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::map<std::filesystem::path, std::weak_ptr<T>> entries_;
};

WeakTable<PathLock>& path_lock_table() {
  static WeakTable<PathLock> table;
  return table;
}

WeakTable<PackageGate>& package_gate_table() {
  static WeakTable<PackageGate> table;
  return table;
}

std::expected<std::shared_ptr<PackageGate>, std::string> find_gate(const std::filesystem::path& package_dir) {
  auto key = resolve_target_path(package_dir);
  if (!key) return std::unexpected(key.error());
  auto gate = package_gate_table().get_or_create(*key);
  if (!gate) return std::unexpected(std::string("文件锁不可用"));
  return gate;
}

}  // namespace write_locks_detail

namespace wld = write_locks_detail;

PathWriteGuard::PathWriteGuard(std::shared_ptr<wld::PathLock> lock)
    : lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

PathWriteGuard& PathWriteGuard::operator=(PathWriteGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    exceptions_at_entry_ = other.exceptions_at_entry_;
  }
  return *this;
}

PathWriteGuard::~PathWriteGuard() { release(); }

void PathWriteGuard::release() noexcept {
  if (!lock_) return;
  // Dropped by unwinding: the holder failed mid-write, so later writers are told.
  if (std::uncaught_exceptions() > exceptions_at_entry_) lock_->poisoned = true;
  lock_->mutex.unlock();
  lock_.reset();
}

std::expected<PathWriteGuard, std::string> acquire_path_write_lock(const std::filesystem::path& key) {
  auto lock = wld::path_lock_table().get_or_create(key);
  if (!lock) return std::unexpected(std::string("文件锁不可用"));
  lock->mutex.lock();
  if (lock->poisoned) {
    lock->mutex.unlock();
    return std::unexpected(std::string("文件写入锁不可用"));
  }
  return PathWriteGuard(std::move(lock));
}

std::size_t path_write_lock_table_size() { return wld::path_lock_table().size(); }

PackageGateHandle::PackageGateHandle(std::shared_ptr<wld::PackageGate> gate, Mode mode)
    : gate_(std::move(gate)), mode_(mode) {}

PackageGateHandle& PackageGateHandle::operator=(PackageGateHandle&& other) noexcept {
  if (this != &other) {
    end();
    gate_ = std::move(other.gate_);
    mode_ = other.mode_;
  }
  return *this;
}

PackageGateHandle::~PackageGateHandle() { end(); }

void PackageGateHandle::end() noexcept {
  if (!gate_) return;
  {
    std::lock_guard lock(gate_->mutex);
    if (mode_ == Mode::Shared) {
      if (gate_->users > 0) --gate_->users;
    } else {
      gate_->exclusive = false;
    }
  }
  gate_->changed.notify_all();
  gate_.reset();
}

std::expected<PackageGateHandle, std::string> gate_try_exclusive(const std::filesystem::path& package_dir) {
  auto gate = wld::find_gate(package_dir);
  if (!gate) return std::unexpected(gate.error());
  {
    std::lock_guard lock((*gate)->mutex);
    if ((*gate)->exclusive || (*gate)->users > 0) return std::unexpected(std::string("SKILL_PACKAGE_BUSY"));
    (*gate)->exclusive = true;
  }
  return PackageGateHandle(std::move(*gate), PackageGateHandle::Mode::Exclusive);
}

std::expected<PackageGateHandle, std::string> gate_begin_shared(const std::filesystem::path& package_dir) {
  auto gate = wld::find_gate(package_dir);
  if (!gate) return std::unexpected(gate.error());
  {
    std::unique_lock lock((*gate)->mutex);
    (*gate)->changed.wait(lock, [&] { return !(*gate)->exclusive; });
    ++(*gate)->users;
  }
  return PackageGateHandle(std::move(*gate), PackageGateHandle::Mode::Shared);
}

bool gate_is_busy(const std::filesystem::path& package_dir) {
  auto gate = wld::find_gate(package_dir);
  if (!gate) return false;
  std::lock_guard lock((*gate)->mutex);
  return (*gate)->exclusive || (*gate)->users > 0;
}

void gate_end_shared(PackageGateHandle& handle) {
  if (handle.mode_ == PackageGateHandle::Mode::Shared) handle.end();
}

void gate_end_exclusive(PackageGateHandle& handle) {
  if (handle.mode_ == PackageGateHandle::Mode::Exclusive) handle.end();
}

}  // namespace hadrel::util
