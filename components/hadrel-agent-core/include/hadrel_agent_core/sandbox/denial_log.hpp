// The process-wide log of refused path accesses: a counter of every denial and
// the 20 most recent ones, which the sandbox status report shows. Safe for
// concurrent use: an atomic counter and a ring behind one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>

namespace hadrel::agent_core {

struct DenialLogEntry {
  std::string ts;      // UTC, RFC 3339 with "+00:00"
  std::string reason;  // the message with its footer, first 240 characters
  std::string path;    // the requested text, first 200 characters
  bool operator==(const DenialLogEntry&) const = default;
};

inline constexpr std::size_t kDenialLogCapacity = 20;

// The footer appended, the counter raised, the entry logged; returns the denial.
SandboxDenial record_sandbox_denial(SandboxMode mode, std::string path, std::string_view message,
                                    std::string_view requested, bool identity_failure);

std::uint64_t sandbox_denial_count() noexcept;

// A copy of the ring, oldest first.
std::vector<DenialLogEntry> recent_sandbox_denials();

// "2024-05-01T08:30:00+00:00", with 3, 6 or 9 fraction digits only when the
// sub-second part is not zero.
std::string denial_timestamp(std::chrono::system_clock::time_point t);

}  // namespace hadrel::agent_core
