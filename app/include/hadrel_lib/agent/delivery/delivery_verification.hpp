// Verification of a run's deliveries before they are reported: every
// registered candidate is read, hashed and checked, stored as an artifact
// revision with an immutable snapshot, and recorded once as an
// "artifact.delivered" journal entry with its run event; required deliveries
// must have a primary artifact of their kind whose snapshot still matches the
// file and that opens as such a file.
//
// verify_required_deliveries blocks on SQL and files (the caller holds the
// connection); verify_and_commit_deliveries runs on the run's task and sends
// its file and SQL work to the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/delivery/delivery_candidates.hpp>
#include <hadrel_lib/agent/delivery/delivery_failures.hpp>

namespace hadrel::app::agent_delivery {

inline constexpr std::string_view kCandidatesChanged = "交付候选在验证期间发生变化";
inline constexpr std::string_view kUnchangedOutput = "Cannot establish that the existing output changed";
inline constexpr std::string_view kSizeChanged = "Snapshot size changed";
inline constexpr std::string_view kDigestChanged = "The registered snapshot digest changed.";

struct BaselineFile {
  std::string path;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
};

struct RequiredDelivery {
  std::string extension;              // "docx", "xlsx", "pptx", "pdf" or another requested extension
  std::optional<std::string> target;  // a path, or a bare file name also looked for under "outputs"
  std::vector<BaselineFile> baseline; // files of that kind that existed before the run
};

struct RequiredCheckInput {
  std::string session_id;
  std::string run_id;
  std::string workspace_root;
  std::vector<tools_core::DeliverySnapshotEntry> snapshots;
  std::map<std::string, std::string> pre_run_digests;  // of the files there before the run, by normalised path
};

// The digests of the files that existed before the run's tools ran, by normalised path.
std::map<std::string, std::string> pre_run_digests(const tools_core::ArtifactBaseline* baseline);

std::expected<void, DeliveryFailure> verify_required_deliveries(db::DbConnection& conn, const RequiredCheckInput& input,
                                                                 const std::vector<RequiredDelivery>& required);

// The canonical identity path, or "无法建立交付修订身份 <path>：<error>".
std::expected<std::string, std::string> delivery_revision_identity(std::string_view path);

// The stored snapshot at `snapshot_path` must hash to `digest` with `size`, as must the ledger's record.
std::expected<void, std::string> verify_delivery_snapshot(std::string_view candidate_path, std::string_view snapshot_path,
                                                          std::string_view digest, std::uint64_t size,
                                                          std::string_view ledger_digest);

boost::asio::awaitable<std::expected<void, DeliveryFailure>> verify_and_commit_deliveries(
    const DeliveryRun& run, DeliveryCandidateState candidates, std::vector<RequiredDelivery> required);

}  // namespace hadrel::app::agent_delivery
