// A scratch work directory and a tool context for the shell tool's tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>
#include <hadrel_tools_core/types/tool_context.hpp>
#include <hadrel_util/ids.hpp>

#include "../../run_event_recorder.hpp"

namespace hadrel::app::shell_tool::test_support {

class ShellToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    const auto root = base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    dir_ = std::filesystem::canonical(root) / ("shell-tool-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    std::filesystem::create_directories(dir_ / "work");
    events_ = std::make_shared<run_event_recorder::RecordingRunEventSink>();
    auto policy = std::make_shared<agent_core::SandboxPathPolicy>();
    policy->mode = agent_core::SandboxMode::off;
    policy->workspace_root = work();
    context_.run_id = "run-1";
    context_.session_id = "session-1";
    context_.tool_call_id = "call-1";
    context_.work_dir = work();
    context_.data_dir = (dir_ / "data").string();
    context_.sandbox = policy;
    context_.events = events_;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string work() const { return (dir_ / "work").string(); }

  std::filesystem::path dir_;
  std::shared_ptr<run_event_recorder::RecordingRunEventSink> events_;
  tools_core::ToolContext context_;
};

}  // namespace hadrel::app::shell_tool::test_support
