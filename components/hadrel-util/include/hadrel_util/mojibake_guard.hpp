// A guard against writing wrongly decoded text (mojibake) over a user's file:
// the first write that looks damaged is blocked with an explanation, and an
// identical retry of the same path and content is let through.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace hadrel::util {

// Largest number of approvals remembered; the set is emptied wholesale when a
// new block would exceed it.
inline constexpr std::size_t kMojibakeAllowSetLimit = 4096;

// The checks and the set of approved (path, content) pairs.
// Thread-safety: safe for concurrent use; only the allow set is behind a mutex.
class MojibakeGuard {
 public:
  // None when the write may proceed, else the blocking message (Chinese).
  std::optional<std::string> check(std::string_view path, std::string_view content);

  // Number of approvals currently remembered.
  std::size_t allow_set_size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> allowed_;
};

// The process-wide guard used by the file tools before every agent write or edit.
std::optional<std::string> mojibake_guard_check(std::string_view path, std::string_view content);

}  // namespace hadrel::util
