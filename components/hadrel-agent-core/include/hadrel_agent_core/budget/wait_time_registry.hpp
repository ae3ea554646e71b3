// The process-wide registry of time a session's runs spent waiting for the
// user: answers to questions and answers to approvals, in milliseconds. Safe
// for concurrent use (one short lock).
#pragma once

#include <cstdint>
#include <string_view>

namespace hadrel::agent_core {

enum class WaitKind : std::uint8_t { user_answer, approval };

struct SessionWaitTotals {
  std::uint64_t user_answer_ms = 0;
  std::uint64_t approval_ms = 0;
};

// Adds `ms` (saturating) to the session's total of that kind.
void add_wait_time(WaitKind kind, std::string_view session_id, std::uint64_t ms);
// Zero for a session that never waited.
SessionWaitTotals session_wait_totals(std::string_view session_id);

}  // namespace hadrel::agent_core
