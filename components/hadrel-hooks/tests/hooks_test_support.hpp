// A scratch directory per test and a synchronous driver for the command hook runner.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <hadrel_hooks/command_hook_runner.hpp>
#include <hadrel_util/ids.hpp>

namespace hadrel::hooks::hooks_test {

class ScratchDir : public ::testing::Test {
 public:
  void SetUp() override {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    // Not under /tmp: the sandbox tests need a place outside every writable root.
    dir_ = (base ? std::filesystem::path(base) : std::filesystem::current_path() / "test-tmp") /
           ("hooks-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  CommandHookRun hook_run(std::string command, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    CommandHookRun run;
    run.command = std::move(command);
    run.plugin_root = path("plugin");
    run.plugin_data = path("plugin-data");
    run.cwd = dir_.string();
    run.deadline = std::chrono::steady_clock::now() + timeout;
    return run;
  }

  std::filesystem::path dir_;
};

inline std::expected<CommandHookOutput, HookError> run_hook(CommandHookRun run) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, run_command_hook(std::move(run)), boost::asio::use_future);
  io.run();
  return done.get();
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace hadrel::hooks::hooks_test
