// The coded error of the agent runtime's operations that cross into other
// subsystems: a stable upper-snake code and a human message.
#pragma once

#include <string>
#include <string_view>

namespace hadrel::agent_runtime {

struct RuntimeError {
  std::string code;
  std::string message;

  bool operator==(const RuntimeError&) const = default;
};

inline constexpr std::string_view kNotAvailableInBuild = "NOT_AVAILABLE_IN_BUILD";

// "<feature> is not available in this build" under NOT_AVAILABLE_IN_BUILD.
RuntimeError not_available_in_build(std::string_view feature);

}  // namespace hadrel::agent_runtime
