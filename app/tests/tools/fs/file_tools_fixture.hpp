// Shared fixture of the file tool tests: a scratch work directory under
// $TOLVANE_TEST_TMP, a small runtime to drive the tools, a tool context over
// the work directory, and helpers to write and read real files.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>
#include <hadrel_lib/tools/fs/file_tools.hpp>
#include <hadrel_tools_core/types/delivery_candidates.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/runtime.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::tools_fs::file_tools_test {

namespace fs = std::filesystem;

inline fs::path make_scratch_dir(std::string_view prefix) {
  const auto configured = util::env_var("TOLVANE_TEST_TMP");
  const fs::path base = configured && !configured->empty() ? fs::path(*configured) : fs::temp_directory_path();
  fs::create_directories(base);
  auto dir = fs::canonical(base) / fmt::format("{}-{}", prefix, util::generate_nanoid(12));
  fs::create_directories(dir);
  return dir;
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::RuntimeOptions options;
    options.worker_threads = 1;
    options.blocking_threads = 2;
    auto runtime = util::Runtime::create(std::move(options));
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    root_ = make_scratch_dir("file-tools");
    work_ = root_ / "work";
    outside_ = root_ / "outside";
    fs::create_directories(work_);
    fs::create_directories(outside_);
    policy_ = std::make_shared<agent_core::SandboxPathPolicy>();
    policy_->workspace_root = work_.string();
    rebuild_context();
  }

  void TearDown() override {
    runtime_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // After a change of the policy.
  void rebuild_context() {
    context_ = tools_core::ToolContext{};
    context_.session_id = "session-1";
    context_.run_id = "run-1";
    context_.tool_call_id = "call-1";
    context_.work_dir = work_.string();
    context_.data_dir = (root_ / "data").string();
    context_.session_files_dir = (root_ / "data").string();
    context_.sandbox = policy_;
    context_.delivery_candidates = candidates_;
    context_.approval_mode = 2;
  }

  tools_core::ToolOutput run(const tools_core::ToolHandle& tool, nlohmann::json arguments) {
    return runtime_->block_on(tool->execute(std::move(arguments), context_));
  }

  tools_core::PermissionProfileResult profile(const tools_core::ToolHandle& tool, const nlohmann::json& arguments) {
    return runtime_->block_on(tool->permission_profile(arguments, context_));
  }

  std::unique_ptr<util::Runtime> runtime_;
  fs::path root_;
  fs::path work_;
  fs::path outside_;
  std::shared_ptr<agent_core::SandboxPathPolicy> policy_;
  std::shared_ptr<tools_core::DeliveryCandidateRegistry> candidates_ = std::make_shared<tools_core::DeliveryCandidateRegistry>();
  tools_core::ToolContext context_;
};

}  // namespace hadrel::app::tools_fs::file_tools_test
