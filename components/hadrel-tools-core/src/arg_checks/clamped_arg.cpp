#include <hadrel_tools_core/arg_checks/clamped_arg.hpp>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace hadrel::tools_core {

std::uint64_t clamped_arg(const nlohmann::json& arguments, const char* key, std::uint64_t fallback, std::uint64_t lo,
                          std::uint64_t hi) {
  if (!arguments.is_object()) return fallback;
  const auto it = arguments.find(key);
  if (it == arguments.end()) return fallback;
  std::uint64_t value = 0;
  if (it->is_number_unsigned()) {
    value = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    value = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return fallback;
  }
  return std::clamp(value, lo, hi);
}

}  // namespace hadrel::tools_core
