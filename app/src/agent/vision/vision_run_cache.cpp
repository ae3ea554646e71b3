#include <hadrel_lib/agent/vision/vision_run_cache.hpp>

#include <map>

#include <openssl/sha.h>

namespace hadrel::app::agent_vision {
namespace {

struct CacheRegistry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<VisionRunCache>> caches;  // guarded by mutex
};

CacheRegistry& cache_registry() {
  static CacheRegistry registry;
  return registry;
}

VisionEvidenceOutcome stored_copy(const VisionEvidenceOutcome& outcome) {
  VisionEvidenceOutcome copy = outcome;
  copy.timing.reset();
  copy.failed_attempts.clear();
  copy.usage.reset();
  copy.reused = false;
  return copy;
}

}  // namespace

std::optional<VisionEvidenceOutcome> VisionCacheSlot::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void VisionCacheSlot::fill(VisionEvidenceOutcome outcome) {
  std::lock_guard lock(mutex_);
  if (!value_) value_ = std::move(outcome);
}

void VisionRunCache::close() {
  std::lock_guard lock(mutex_);
  closed_.store(true, std::memory_order_release);
  entries_.clear();
}

std::shared_ptr<VisionCacheSlot> VisionRunCache::slot(const VisionIdentity& identity) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, slot] : entries_) {
    if (key == identity) return slot;
  }
  if (entries_.size() >= kVisionCacheEntries) entries_.pop_front();
  auto slot = std::make_shared<VisionCacheSlot>();
  entries_.emplace_back(identity, slot);
  return slot;
}

std::size_t VisionRunCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::shared_ptr<VisionRunCache> register_vision_run_cache(const std::string& run_key) {
  auto cache = std::make_shared<VisionRunCache>();
  std::shared_ptr<VisionRunCache> earlier;
  {
    CacheRegistry& registry = cache_registry();
    std::lock_guard lock(registry.mutex);
    std::erase_if(registry.caches, [](const auto& entry) { return entry.second.expired(); });
    auto& entry = registry.caches[run_key];
    earlier = entry.lock();
    entry = cache;
  }
  if (earlier) earlier->close();
  return cache;
}

std::shared_ptr<VisionRunCache> lookup_vision_run_cache(const std::string& run_key) {
  CacheRegistry& registry = cache_registry();
  std::lock_guard lock(registry.mutex);
  const auto it = registry.caches.find(run_key);
  if (it == registry.caches.end()) return nullptr;
  auto cache = it->second.lock();
  if (!cache || cache->closed()) return nullptr;
  return cache;
}

std::optional<VisionEvidenceOutcome> read_run_cache_slot(const VisionRunCache& cache, const VisionCacheSlot& slot) {
  if (cache.closed()) return std::nullopt;
  auto value = slot.value();
  if (!value) return std::nullopt;
  VisionEvidenceOutcome copy = stored_copy(*value);
  copy.reused = true;
  return copy;
}

void fill_run_cache_slot(const VisionRunCache& cache, VisionCacheSlot& slot, const VisionEvidenceOutcome& outcome) {
  if (cache.closed() || outcome.text.size() > kVisionCacheTextBytes) return;
  slot.fill(stored_copy(outcome));
}

VisionIdentity vision_identity(const nlohmann::ordered_json& identity_value) {
  const std::string text = identity_value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  VisionIdentity digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace hadrel::app::agent_vision
