#include <hadrel_tools_core/types/delivery_candidates.hpp>

#include <limits>
#include <utility>

namespace hadrel::tools_core {

void DeliveryCandidateRegistry::add(DeliveryCandidate candidate) {
  std::lock_guard lock(mutex_);
  candidates_.push_back(std::move(candidate));
  if (ledger_.version.second < std::numeric_limits<std::uint64_t>::max()) ++ledger_.version.second;
}

void DeliveryCandidateRegistry::note_user_input() {
  std::lock_guard lock(mutex_);
  ledger_.turn_registrations = 0;
  if (ledger_.version.first < std::numeric_limits<std::uint64_t>::max()) ++ledger_.version.first;
}

void DeliveryCandidateRegistry::set_purpose(const std::string& path, std::string purpose) {
  std::lock_guard lock(mutex_);
  purposes_[path] = std::move(purpose);
}

std::vector<DeliveryCandidate> DeliveryCandidateRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  return candidates_;
}

std::optional<std::string> DeliveryCandidateRegistry::purpose_of(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = purposes_.find(path);
  if (it == purposes_.end()) return std::nullopt;
  return it->second;
}

bool DeliveryCandidateRegistry::store_baseline_once(std::shared_ptr<const ArtifactBaseline> baseline) {
  std::lock_guard lock(mutex_);
  if (baseline_) return false;
  baseline_ = std::move(baseline);
  return true;
}

std::shared_ptr<const ArtifactBaseline> DeliveryCandidateRegistry::baseline() const {
  std::lock_guard lock(mutex_);
  return baseline_;
}

}  // namespace hadrel::tools_core
