// Starts the real tolvane-core with a temporary data directory, as the shell does.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"

namespace tolvane::e2e {

inline std::map<std::string, std::string> core_env(const std::string& data_dir) {
  return {{"HADREL_DATA_DIR", data_dir},
          {"HADREL_RESOURCE_DIR", fmt::format("{}/resources", TOLVANE_SOURCE_DIR)}};
}

inline std::unique_ptr<testing::ChildProcess> start_core(std::map<std::string, std::string> env,
                                                         std::vector<std::string> args = {},
                                                         std::vector<std::string> unset = {}) {
  testing::ChildOptions options;
  options.program = TOLVANE_CORE_BIN;
  options.args = std::move(args);
  options.env = std::move(env);
  options.unset_env = std::move(unset);
  options.unset_env.insert(options.unset_env.end(),
                           {"HADREL_STDIO_TOKEN", "HADREL_REQUIRE_HOST_TOKEN", "HADREL_USER_DIR", "HADREL_HOST_PROFILE"});
  return std::make_unique<testing::ChildProcess>(options);
}

// A running core that has announced itself.
class CoreTest : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> extra_env = {}) {
    auto env = core_env(data_dir_.path());
    for (auto& [k, v] : extra_env) env[k] = v;
    core_ = start_core(std::move(env));
    auto ready = core_->read_line();
    ASSERT_TRUE(ready.has_value()) << core_->stderr_text();
    ready_ = nlohmann::json::parse(*ready);
  }

  // Sends one frame and returns the next line of output.
  std::string roundtrip(const std::string& frame) {
    EXPECT_TRUE(core_->write_line(frame));
    auto line = core_->read_line();
    EXPECT_TRUE(line.has_value()) << "no answer to " << frame << "\n" << core_->stderr_text();
    return line.value_or("");
  }

  nlohmann::json call(const std::string& frame) { return nlohmann::json::parse(roundtrip(frame)); }

  testing::TempDir data_dir_;
  std::unique_ptr<testing::ChildProcess> core_;
  nlohmann::json ready_;
};

}  // namespace tolvane::e2e
