// The run-scoped cache of vision side-car evidence: per run, at most 16
// identities (SHA-256 of everything that shapes an answer), each with a
// set-once slot whose single permit lets one call at a time fill it, so that
// identical concurrent requests share one model call. The registry holds weak
// references; a later run with the same key closes the earlier cache.
// Safe for concurrent use; no lock is held across a wait.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_lib/agent/vision/vision_models.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_util/async_semaphore.hpp>

namespace hadrel::app::agent_vision {

struct VisionFailedAttempt {
  std::string provider_id;
  std::string model_id;
  std::string text;
  nlohmann::json diagnostics;
};

// A successful side-car answer.
struct VisionEvidenceOutcome {
  std::string text;
  std::string model_id;
  std::string provider_id;
  VisionPlanSource plan_source = VisionPlanSource::primary;
  std::optional<nlohmann::json> timing;  // none on stored and reused copies
  std::vector<VisionFailedAttempt> failed_attempts;
  bool reused = false;
  std::array<std::uint8_t, 16> id{};  // a random version-4 UUID
  std::optional<llm::LlmUsage> usage;  // of the answering call; none on stored and reused copies
};

inline constexpr std::size_t kVisionCacheEntries = 16;
inline constexpr std::size_t kVisionCacheTextBytes = 65536;

using VisionIdentity = std::array<std::uint8_t, 32>;

class VisionCacheSlot {
 public:
  VisionCacheSlot() : permit_(util::AsyncSemaphore::create(1)) {}
  const std::shared_ptr<util::AsyncSemaphore>& permit() const { return permit_; }
  std::optional<VisionEvidenceOutcome> value() const;
  // Sets the slot when it is still empty.
  void fill(VisionEvidenceOutcome outcome);

 private:
  std::shared_ptr<util::AsyncSemaphore> permit_;
  mutable std::mutex mutex_;
  std::optional<VisionEvidenceOutcome> value_;  // guarded by mutex_
};

class VisionRunCache {
 public:
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  void close();
  // The identity's slot; a new identity goes to the back, dropping the oldest of 16.
  std::shared_ptr<VisionCacheSlot> slot(const VisionIdentity& identity);
  std::size_t size() const;

 private:
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  std::deque<std::pair<VisionIdentity, std::shared_ptr<VisionCacheSlot>>> entries_;  // guarded by mutex_
};

// A new cache for the run key, closing a live one registered under it.
std::shared_ptr<VisionRunCache> register_vision_run_cache(const std::string& run_key);
// The run's open cache, or none.
std::shared_ptr<VisionRunCache> lookup_vision_run_cache(const std::string& run_key);

// A copy of the slot's outcome marked reused (no timing, no failed
// attempts), when the cache is open and the slot is set.
std::optional<VisionEvidenceOutcome> read_run_cache_slot(const VisionRunCache& cache, const VisionCacheSlot& slot);
// Stores a copy when the cache is open and the text is at most 65,536 bytes.
void fill_run_cache_slot(const VisionRunCache& cache, VisionCacheSlot& slot, const VisionEvidenceOutcome& outcome);

// The SHA-256 of the compact JSON text `["second", ["vision-evidence-v1", ...]]`.
VisionIdentity vision_identity(const nlohmann::ordered_json& identity_value);

}  // namespace hadrel::app::agent_vision
