// The interrupted-run document a restarting desktop shell hands to the new
// core process (HADREL_STDIO_INTERRUPTED_RUNS): when the old process went away
// and which runs it left unfinished. Pure parsing; thread-safe; no SQL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace hadrel::repos {

inline constexpr std::size_t kInterruptedRunsMaxTextBytes = 9216;
inline constexpr std::size_t kInterruptedRunsMaxIds = 64;
inline constexpr std::size_t kInterruptedRunIdMaxLength = 128;

struct InterruptedRunRecovery {
  std::int64_t exited_at = 0;    // "exitedAt", ms since the Unix epoch
  std::set<std::string> run_ids{};  // "runIds", distinct

  bool operator==(const InterruptedRunRecovery&) const = default;
};

// {"exitedAt": ms, "runIds": [ids]} (exactly these keys, any order) or
// [ms, [ids]], optionally surrounded by JSON white space. Absent for anything
// malformed or out of bounds: exit time 1..now, 1 to 64 distinct ids, each
// 1 to 128 characters of ASCII letters, digits, ':', '.', '_' and '-'.
// Never fails; reads the clock.
std::optional<InterruptedRunRecovery> parse_interrupted_run_recovery(std::string_view text);

}  // namespace hadrel::repos
