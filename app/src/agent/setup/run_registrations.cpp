#include <hadrel_lib/agent/setup/run_registrations.hpp>

#include <map>

namespace hadrel::app::agent_setup {
namespace run_registrations_detail {

// Paths compared component by component: repeated and trailing separators do not count.
std::string root_key(const std::filesystem::path& root) {
  std::string key;
  for (const auto& part : root.lexically_normal()) {
    if (part.empty()) continue;
    if (!key.empty() && key.back() != '/') key += '/';
    key += part.string();
  }
  return key;
}

struct ActivityEntry {
  std::map<std::string, DataRootHolder, std::less<>> holders;
  std::optional<std::chrono::steady_clock::time_point> last_change;
};

struct ActivityRegistry {
  std::mutex mutex;
  std::map<std::string, ActivityEntry, std::less<>> entries;
};
ActivityRegistry& activity() {
  static ActivityRegistry registry;
  return registry;
}

struct JobRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<BackgroundJobSlot>, std::less<>> slots;
};
JobRegistry& jobs() {
  static JobRegistry registry;
  return registry;
}

struct SidecarRegistry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<RunSidecarRecord>, std::less<>> records;
};
SidecarRegistry& sidecars() {
  static SidecarRegistry registry;
  return registry;
}

struct OverlayEntry {
  nlohmann::json overlay;
  std::uint32_t uses = 0;
};
struct OverlayRegistry {
  std::mutex mutex;
  std::map<std::string, OverlayEntry, std::less<>> entries;
};
OverlayRegistry& overlays() {
  static OverlayRegistry registry;
  return registry;
}

}  // namespace run_registrations_detail

using namespace run_registrations_detail;

void register_data_root_activity(const std::filesystem::path& data_root, const std::string& run_id,
                                 const std::string& session_id) {
  auto& r = activity();
  std::lock_guard lock(r.mutex);
  auto& entry = r.entries[root_key(data_root)];
  for (auto& [holder_run, holder] : entry.holders) {
    if (holder.session_id == session_id) holder.superseded = true;
  }
  entry.holders[run_id] = DataRootHolder{session_id, false};
}

std::optional<DataRootHolder> data_root_holder(const std::filesystem::path& data_root, std::string_view run_id) {
  auto& r = activity();
  std::lock_guard lock(r.mutex);
  auto entry = r.entries.find(root_key(data_root));
  if (entry == r.entries.end()) return std::nullopt;
  auto holder = entry->second.holders.find(run_id);
  if (holder == entry->second.holders.end()) return std::nullopt;
  return holder->second;
}

bool data_root_idle(const std::filesystem::path& data_root, std::chrono::steady_clock::time_point now) {
  auto& r = activity();
  std::lock_guard lock(r.mutex);
  auto entry = r.entries.find(root_key(data_root));
  if (entry == r.entries.end()) return true;
  if (!entry->second.holders.empty()) return false;
  return !entry->second.last_change || now - *entry->second.last_change >= std::chrono::seconds(60);
}

DataRootActivityGuard::~DataRootActivityGuard() {
  auto& r = activity();
  std::lock_guard lock(r.mutex);
  auto& entry = r.entries[root_key(data_root_)];
  if (auto holder = entry.holders.find(run_id_); holder != entry.holders.end()) entry.holders.erase(holder);
  entry.last_change = std::chrono::steady_clock::now();
}

std::shared_ptr<BackgroundJobSlot> register_background_job(const std::string& key) {
  auto slot = std::make_shared<BackgroundJobSlot>();
  auto& r = jobs();
  std::lock_guard lock(r.mutex);
  r.slots[key] = slot;
  return slot;
}

bool background_job_registered(std::string_view key) {
  auto& r = jobs();
  std::lock_guard lock(r.mutex);
  return r.slots.find(key) != r.slots.end();
}

JobRegistryGuard::~JobRegistryGuard() {
  std::shared_ptr<BackgroundJobSlot> removed;
  {
    auto& r = jobs();
    std::lock_guard lock(r.mutex);
    if (auto it = r.slots.find(key_); it != r.slots.end()) {
      removed = std::move(it->second);
      r.slots.erase(it);
    }
    if (removed) {
      std::lock_guard slot_lock(removed->mutex);
      removed->closed = true;
      removed->result.reset();
    }
  }
}

std::shared_ptr<RunSidecarRecord> find_run_sidecar(std::string_view run_id) {
  auto& r = sidecars();
  std::lock_guard lock(r.mutex);
  auto it = r.records.find(run_id);
  return it == r.records.end() ? nullptr : it->second.lock();
}

RunSidecarGuard::RunSidecarGuard(std::string run_id) : run_id_(std::move(run_id)) {
  if (run_id_.empty()) return;
  record_ = std::make_shared<RunSidecarRecord>();
  std::shared_ptr<RunSidecarRecord> older;
  {
    auto& r = sidecars();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.records, [](const auto& entry) { return entry.second.expired(); });
    if (auto it = r.records.find(run_id_); it != r.records.end()) older = it->second.lock();
    r.records[run_id_] = record_;
  }
  if (older) {
    older->superseded = true;
    std::lock_guard lock(older->mutex);
    older->pending.clear();
  }
}

RunSidecarGuard::~RunSidecarGuard() {
  if (!record_) return;
  record_->superseded = true;
  {
    std::lock_guard lock(record_->mutex);
    record_->pending.clear();
  }
  auto& r = sidecars();
  std::lock_guard lock(r.mutex);
  if (auto it = r.records.find(run_id_); it != r.records.end() && it->second.lock() == record_) r.records.erase(it);
}

void register_host_overlay(const std::string& key, nlohmann::json overlay) {
  auto& r = overlays();
  std::lock_guard lock(r.mutex);
  auto [it, inserted] = r.entries.try_emplace(key, OverlayEntry{std::move(overlay), 0});
  ++it->second.uses;
}

std::optional<std::uint32_t> host_overlay_uses(std::string_view key) {
  auto& r = overlays();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return std::nullopt;
  return it->second.uses;
}

HostOverlayGuard::~HostOverlayGuard() {
  if (!key_) return;
  auto& r = overlays();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(*key_);
  if (it == r.entries.end()) return;
  const std::uint32_t before = it->second.uses;
  if (before > 0) --it->second.uses;
  if (before <= 1) r.entries.erase(it);
}

}  // namespace hadrel::app::agent_setup
