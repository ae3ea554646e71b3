// Change tokens: a baselined file is replaced only by presenting the token that
// prepare stored in its record, against a target that still has the digest it
// had at prepare time. Anything that changed the file in between makes the
// commit fail with FILE_VERSION_CONFLICT and leaves it alone. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_util/file_baselines.hpp>
#include <hadrel_util/jail_dir.hpp>

namespace hadrel::util {

// A token is valid for 24 hours from "preparedAt", both ends included.
inline constexpr std::int64_t kChangeTokenLifetimeMs = 86'400'000;
inline constexpr std::size_t kChangeTokenLength = 32;
// The expectedSha256 of a target that did not exist at prepare time.
inline constexpr std::string_view kMissingTargetDigest = "missing";

// The content now under the target name.
struct AppliedChange {
  std::string sha256;
  std::uint64_t bytes = 0;
  bool applied = true;
};

// FILE_CHANGE_TOKEN unless the record holds `presented`, prepared at most
// kChangeTokenLifetimeMs before `now_ms` and not after it.
BaselineResult<void> check_change_token(const FileBaselineRecord& record, std::string_view presented,
                                        std::int64_t now_ms);
BaselineResult<void> check_change_token(const FileBaselineRecord& record, std::string_view presented);

// Prepare: baseline, current digest (or "missing"), new token, stored in the
// record. Takes the target's file lock, then the session lock. Returns the record.
BaselineResult<FileBaselineRecord> prepare_baseline_change(const FileBaselineStore& store,
                                                           const std::filesystem::path& target);
BaselineResult<FileBaselineRecord> prepare_baseline_change_in_jail(const FileBaselineStore& store,
                                                                   const JailDir& jail, std::string_view path);

// Commit: replaces the target with the candidate (or with the baseline's
// original when none is given) and consumes the token.
BaselineResult<AppliedChange> apply_baseline_change(const FileBaselineStore& store,
                                                    const std::filesystem::path& target,
                                                    const std::optional<std::filesystem::path>& candidate,
                                                    std::string_view token);

// A jailed candidate: its jail and its path inside it.
struct JailCandidate {
  const JailDir& jail;
  std::string_view path;
};

BaselineResult<AppliedChange> apply_baseline_change_in_jail(const FileBaselineStore& store,
                                                            const JailDir& target_jail, std::string_view target_path,
                                                            const std::optional<JailCandidate>& candidate,
                                                            std::string_view token);

}  // namespace hadrel::util
