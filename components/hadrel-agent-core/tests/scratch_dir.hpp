// A fresh directory for one test under $TOLVANE_TEST_TMP (else the system's
// temporary directory), spelled canonically so path comparisons hold.
#pragma once

#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core::test_support {

inline std::filesystem::path make_scratch_dir(std::string_view prefix) {
  const auto configured = util::env_var("TOLVANE_TEST_TMP");
  const std::filesystem::path base =
      configured && !configured->empty() ? std::filesystem::path(*configured) : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(base);
  auto dir = std::filesystem::canonical(base) / fmt::format("{}-{}", prefix, util::generate_nanoid(12));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace hadrel::agent_core::test_support
