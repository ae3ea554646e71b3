#include <hadrel_lib/tools/shell/shell_executors.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell_test_support.hpp"

namespace hadrel::app::shell_tool {
namespace {

using Links = std::vector<std::string>;

TEST(ShellExecutorTexts, ExitStatusLines) {
  EXPECT_EQ(format_exit_status(true, 0, false), "(exit 0)\n[exit code: 0]\n[exitCodeScope: process]");
  EXPECT_EQ(format_exit_status(true, 2, false), "(exit 2)\n[exit code: 2]\n[exitCodeScope: process]");
  EXPECT_EQ(format_exit_status(false, 0, false), "(超时 / 被杀)\n[exit code: ?]\n[exitCodeScope: process]");
  EXPECT_TRUE(format_exit_status(true, 0, true).ends_with("exit 0 不代表前段成功。"));
}

TEST(ShellExecutorTexts, ExitCodeScopeNote) {
  EXPECT_EQ(exit_code_scope_note(false), "[exitCodeScope: process]");
  EXPECT_EQ(exit_code_scope_note(true),
            "[exitCodeScope: cmd-last-command]\nnote: Windows cmd 仅返回最后执行的命令/管道阶段状态；"
            "若命令含管道或命令链，exit 0 不代表前段成功。");
}

TEST(ShellExecutorTexts, CommandOutputIsCleaned) {
  EXPECT_EQ(format_command_output(nullptr, "(exit 0)", "\x1b[1mok\x1b[0m", ""), "(exit 0)\nstdout:\nok");
  EXPECT_EQ(format_command_output(nullptr, "s", "", "key AKIAIOSFODNN7EXAMPLE"), "s\nstderr:\nkey <redacted-aws-key>");
}

TEST(ShellExecutorTexts, SplitAndChain) {
  EXPECT_EQ(split_and_chain("echo a && echo b"), (Links{"echo a ", " echo b"}));
  EXPECT_EQ(split_and_chain("make 2>&1 && echo 'x && y'"), (Links{"make 2>&1 ", " echo 'x && y'"}));
  for (const char* line : {"echo a > f && echo b", "a; b && c", "a | b && c", "a & b && c", "a && b &&", "echo a",
                           "a &&  && b", "a && b\nc"}) {
    EXPECT_EQ(split_and_chain(line), std::nullopt) << line;
  }
  std::string eight = "a";
  for (int i = 1; i < 8; ++i) eight += " && a";
  EXPECT_EQ(split_and_chain(eight)->size(), 8u);
  EXPECT_EQ(split_and_chain(eight + " && a"), std::nullopt);
}

TEST(ShellExecutorTexts, ChainBufferAndDeadline) {
  std::string buffer;
  EXPECT_TRUE(append_chain_output(buffer, "abc"));
  std::string big(300000, 'x');
  big.replace(300000 - 131072, 2, "\xC3\xA9");  // a character across the cut
  buffer.clear();
  EXPECT_FALSE(append_chain_output(buffer, big));
  EXPECT_TRUE(buffer.starts_with("…[链输出过长，已丢弃前部]…\n"));
  EXPECT_EQ(buffer.size(), std::string("…[链输出过长，已丢弃前部]…\n").size() + 131072);

  const auto now = Clock::now();
  EXPECT_EQ(deadline_remaining_ms(now, now), std::nullopt);
  EXPECT_EQ(deadline_remaining_ms(now + std::chrono::microseconds(10), now), 1u);
  EXPECT_EQ(deadline_remaining_ms(now + std::chrono::milliseconds(1500), now), 1500u);
  EXPECT_EQ(chain_label(std::nullopt), "and-chain");
  EXPECT_EQ(trimmed_text_list({" a ", "b "}), (Links{"a", "b"}));
}

using ShellExecutors = test_support::ShellToolTest;

ShellRunRequest request_for(const tools_core::ToolContext& context, std::string command, std::string cwd,
                            std::chrono::milliseconds budget = std::chrono::seconds(20)) {
  ShellRunRequest request;
  request.command = std::move(command);
  request.work_dir = std::move(cwd);
  request.deadline = Clock::now() + budget;
  request.call.context = &context;
  request.call.stopped = [] { return false; };
  return request;
}

TEST_F(ShellExecutors, AndChainRunsLinkByLink) {
  std::filesystem::create_directories(dir_ / "work" / "sub");
  auto request = request_for(context_, "echo one && cd sub && pwd", work());
  auto report = run_and_chain(*split_and_chain(request.command), request);
  EXPECT_FALSE(report.is_error);
  EXPECT_EQ(report.compact,
            "(exit 0)\n[exit code: 0]\n[exitCodeScope: process]\nexec: executor=and-chain; seg0=executor=sh; seg1=cd; "
            "seg2=executor=sh\nstdout:\n--- segment[0] ---\none\n\n--- segment[2] ---\n" + work() + "/sub\n");

  request.command = "sh -c 'exit 2' && echo never";
  report = run_and_chain(*split_and_chain(request.command), request);
  EXPECT_TRUE(report.is_error);
  EXPECT_TRUE(report.compact.starts_with("(exit 2)\n[exit code: 2]\n[exitCodeScope: process]\nexec: executor=and-chain; "
                                         "seg0=executor=sh\nfailed_segment[0]: sh -c 'exit 2'"))
      << report.compact;
  EXPECT_EQ(report.compact.find("never"), std::string::npos);

  request.command = "cd missing && echo x";
  report = run_and_chain(*split_and_chain(request.command), request);
  EXPECT_TRUE(report.is_error);
  EXPECT_EQ(report.compact, "(exit 1)\nexec: executor=and-chain\nerror: 目录不存在：missing\nsegment[0]: cd missing");

  request.deadline = Clock::now() - std::chrono::milliseconds(1);
  report = run_and_chain(Links{"echo a", "echo b"}, request);
  EXPECT_EQ(report.compact, "(超时 / 被杀)\nerror: 命令链总 deadline 在启动前已耗尽，后续分段未执行");
}

TEST_F(ShellExecutors, SingleCommandOutcomes) {
  auto finished = std::get<ShellFinished>(run_shell_command(request_for(context_, "kill -9 $$", work())));
  EXPECT_FALSE(finished.exited_normally);
  EXPECT_EQ(finished.executor, "executor=sh");

  auto late = request_for(context_, "echo x", work(), std::chrono::milliseconds(-1));
  EXPECT_EQ(std::get<ShellFailed>(run_shell_command(late)).message, "命令总 deadline 在启动前已耗尽，未执行");

  auto stopped = request_for(context_, "sleep 30", work());
  stopped.call.stopped = [] { return true; };
  EXPECT_EQ(std::get<ShellFailed>(run_shell_command(stopped)).message, "命令被用户停止");

  // A grandchild that keeps stdout open: the executor returns after its grace with a note.
  auto held = std::get<ShellFinished>(run_shell_command(request_for(context_, "sleep 30 & echo started", work())));
  EXPECT_EQ(held.stdout_text, "started\n");
  EXPECT_FALSE(held.complete);
  EXPECT_NE(held.stderr_text.find("[tolvane-shell-hint] process exited; output capture incomplete"), std::string::npos);
}

}  // namespace
}  // namespace hadrel::app::shell_tool
