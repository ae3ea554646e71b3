#include <hadrel_agent_runtime/runtime_error.hpp>

#include <fmt/format.h>

namespace hadrel::agent_runtime {

RuntimeError not_available_in_build(std::string_view feature) {
  return RuntimeError{std::string(kNotAvailableInBuild), fmt::format("{} is not available in this build", feature)};
}

}  // namespace hadrel::agent_runtime
