// The run's registry of delivery candidates: the files that tools wrote and
// that may be handed to the user, with their kind, display name, path and
// area, and the purposes that tool calls declared for paths.
// Safe for concurrent use: every access takes the registry's own short lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

class DeliveryCandidateRegistry {
 public:
  void add(DeliveryCandidate candidate);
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
};

}  // namespace hadrel::tools_core
