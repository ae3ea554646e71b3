// What a run's tasks share about the files it delivers: the candidate paths
// tools named, the delivered and registered path lists, the artifacts waiting
// to be stored and where their snapshots go. Kept across the run's loop
// passes; every member does its own locking (the paths are set once at start).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_lib/agent/delivery/artifact_persistence.hpp>
#include <hadrel_lib/agent/delivery/delivered_paths.hpp>

namespace hadrel::app::agent_delivery {

struct RunDeliveryState {
  std::atomic<bool> candidates_registered{false};
  std::atomic<bool> produced_files{false};  // a tool reported files it produced
  DeliveredPathList candidate_paths;        // files tools named as deliveries
  DeliveredPathList delivered_paths;        // counted by the step settlement
  DeliveredPathList registered_paths;       // absolute; the shared copy of the registered deliveries
  DeliveredPathList office_kinds;           // "docx", "xlsx", "pptx" the run's calls are making
  PendingArtifacts pending_artifacts;
  std::filesystem::path snapshot_root;      // the data directory's artifact store
  std::string app_data_dir;                 // what "<app_data>" stands for
  // The skill catalogue's answer for a skill whose reference path is a
  // creation script: its office kind. Empty (no catalogue): none.
  std::function<std::optional<std::string>(std::string_view skill)> creation_script_kind;
};

}  // namespace hadrel::app::agent_delivery
