// Reads a non-negative integer argument and clamps it into [lo, hi]; a missing,
// negative or non-integer value gives the fallback unchanged.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace hadrel::tools_core {

std::uint64_t clamped_arg(const nlohmann::json& arguments, const char* key, std::uint64_t fallback, std::uint64_t lo,
                          std::uint64_t hi);

}  // namespace hadrel::tools_core
