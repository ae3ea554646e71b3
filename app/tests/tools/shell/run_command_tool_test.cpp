#include <hadrel_lib/tools/shell/run_command_tool.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <hadrel_util/text.hpp>

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>
#include <hadrel_agent_core/shell/written_files.hpp>
#include <hadrel_hooks/process_sandbox.hpp>

#include "shell_test_support.hpp"

namespace hadrel::app::shell_tool {
namespace {

using nlohmann::json;

constexpr std::string_view kOkStatus = "(exit 0)\n[exit code: 0]\n[exitCodeScope: process]";

TEST(RunCommandArgs, ReadingTable) {
  struct Case {
    json arguments;
    std::uint64_t timeout;
    bool background;
  };
  const Case ok[] = {
      {{{"command", "ls"}, {"timeoutMs", 0}}, 1000, false},
      {{{"command", "ls"}, {"timeoutMs", 999}}, 1000, false},
      {{{"command", "ls"}, {"timeoutMs", 1001}}, 1001, false},
      {{{"command", "ls"}, {"timeoutMs", 10000000000000000000ULL}}, 300000, false},
      {{{"command", "ls"}, {"timeoutMs", -5}}, 60000, false},
      {{{"command", "ls"}, {"timeoutMs", 1.5}}, 60000, false},
      {{{"command", "ls"}, {"timeoutMs", "5000"}}, 60000, false},
      {{{"command", "ls"}, {"timeoutMs", nullptr}}, 60000, false},
      {{{"command", "ls"}, {"runInBackground", true}, {"run_in_background", true}}, 60000, true},
      {{{"command", "ls"}, {"run_in_background", true}}, 60000, true},
  };
  for (const Case& c : ok) {
    auto args = read_run_command_args(c.arguments);
    ASSERT_TRUE(args) << c.arguments.dump();
    EXPECT_EQ(args->timeout_ms, c.timeout) << c.arguments.dump();
    EXPECT_EQ(args->background, c.background) << c.arguments.dump();
  }
  struct Refusal {
    json arguments;
    std::string text;
    tools_core::ToolErrorClass error_class;
  };
  const auto schema = tools_core::ToolErrorClass::schema;
  const auto execution = tools_core::ToolErrorClass::execution;
  const Refusal refused[] = {
      {{{"command", "ls"}, {"runInBackground", true}, {"run_in_background", false}},
       "`runInBackground` 与 `run_in_background` 冲突，请只传 `runInBackground`。命令未执行。", schema},
      {{{"command", "ls"}, {"runInBackground", "true"}}, "`runInBackground` 必须为布尔值，命令未执行。", schema},
      {{{"command", "ls"}, {"run_in_background", "true"}}, "`run_in_background` 必须为布尔值，命令未执行。", schema},
      {{{"command", "   "}}, "拒绝执行空命令", execution},
      {json::object(), "缺少必填参数 `command`", execution},
      {{{"command", 5}}, "缺少必填参数 `command`", execution},
      {{{"command", 5}, {"runInBackground", 1}}, "`runInBackground` 必须为布尔值，命令未执行。", schema},
  };
  for (const Refusal& r : refused) {
    auto args = read_run_command_args(r.arguments);
    ASSERT_FALSE(args) << r.arguments.dump();
    EXPECT_EQ(args.error().text, r.text);
    EXPECT_TRUE(args.error().is_error);
    EXPECT_EQ(args.error().error_class, r.error_class);
  }
}

TEST(RunCommandDefinition, NameSchemaAndHints) {
  const auto definition = run_command_definition();
  EXPECT_EQ(definition.name, "run_command");
  EXPECT_FALSE(definition.read_only);
  EXPECT_TRUE(definition.destructive);
  EXPECT_FALSE(definition.idempotent);
  EXPECT_TRUE(definition.description.starts_with("Run a shell command (cwd=work_dir, default 60s, max 300s)."));
  EXPECT_EQ(definition.input_schema["required"], json::array({"command"}));
  EXPECT_EQ(definition.input_schema["properties"]["timeoutMs"],
            (json{{"type", "integer"}, {"minimum", 1000}, {"maximum", 300000}, {"default", 60000}}));
  EXPECT_FALSE(definition.input_schema["properties"].contains("run_in_background"));
}

class RunCommand : public test_support::ShellToolTest {
 protected:
  tools_core::ToolOutput run(json arguments) { return execute_run_command(arguments, context_); }
  std::string streamed(std::string_view channel) const {
    std::string out;
    for (const auto& e : events_->of_type("tool_result_delta")) {
      if (e["channel"] == channel) out += e["delta"].get<std::string>();
    }
    return out;
  }
};

TEST_F(RunCommand, RunsInTheWorkDirectoryWithLiveOutput) {
  auto output = run({{"command", "echo hello; pwd; echo warn >&2"}});
  EXPECT_FALSE(output.is_error);
  EXPECT_EQ(output.text, std::string(kOkStatus) + "\nstdout:\nhello\n" + work() + "\n\nstderr:\nwarn\n");
  EXPECT_EQ(streamed("stdout"), "hello\n" + work() + "\n");
  EXPECT_EQ(streamed("stderr"), "warn\n");
  const auto delta = events_->of_type("tool_result_delta").front();
  EXPECT_EQ(delta["runId"], "run-1");
  EXPECT_EQ(delta["callId"], "call-1");
}

TEST_F(RunCommand, FailingCommandCarriesTheFullReport) {
  auto output = run({{"command", "echo out; echo 'api_key=0123456789abcdef' >&2; exit 3"}});
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(output.text, "(exit 3)\n[exit code: 3]\n[exitCodeScope: process]\nstdout:\nout\n\nstderr:\napi_key=<redacted>\n");
  ASSERT_TRUE(output.extra_text);
  EXPECT_NE(output.extra_text->find("api_key=<redacted>"), std::string::npos);
}

TEST_F(RunCommand, HundredMegabytesStayBounded) {
  context_.tool_call_id.clear();
  auto output = run({{"command", "head -c 100000000 /dev/zero | tr '\\0' a; echo; echo end"}});
  EXPECT_FALSE(output.is_error);
  EXPECT_LT(output.text.size(), 9000u) << output.text.substr(0, 2000);
  // The capture keeps head and tail around its marker; cleaning then shortens the long lines.
  const std::string elided = std::string(kOkStatus) + "\nstdout:\n" + std::string(160, 'a') + "…<elided 261984 chars>\n";
  EXPECT_EQ(output.text.substr(0, elided.size()), elided);
  EXPECT_NE(output.text.find("\n[... middle output omitted ...]\n"), std::string::npos);
  EXPECT_TRUE(output.text.ends_with(" chars>\nend\n")) << output.text;
  EXPECT_TRUE(events_->json().empty());
}

TEST_F(RunCommand, GrandchildHoldingThePipeYieldsThePartialOutputLine) {
  auto output = run({{"command", "sleep 30 & echo started"}});
  EXPECT_FALSE(output.is_error);
  EXPECT_EQ(output.text, std::string(kOkStatus) +
                             "\n[tolvane-shell-hint] 子进程已退出，输出管道未能完整读取，已返回捕获到的部分输出。\nstdout:\nstarted\n");
}

TEST_F(RunCommand, DeadlineKillsACommandThatIgnoresSigterm) {
  const auto pid_file = dir_ / "leader.pid";
  auto output = run({{"command", "echo $$ > '" + pid_file.string() + "'; trap '' TERM; sleep 30"}, {"timeoutMs", 1000}});
  EXPECT_TRUE(output.is_error);
  // It writes outside the work directory: too risky to hand over to a job, so its group is killed.
  EXPECT_EQ(output.text, "(超时 / 被杀)\nerror: 命令执行超时（已终止）；危险命令超时仍终止（fs.write:external）");
  std::ifstream in(pid_file);
  pid_t leader = 0;
  in >> leader;
  ASSERT_GT(leader, 1);
  EXPECT_NE(::kill(leader, 0), 0);
}

TEST_F(RunCommand, AFailedCommandGetsOneNextStepHint) {
  auto output = run({{"command", "nosuchtool_xyz --x"}});
  EXPECT_TRUE(output.is_error);
  EXPECT_TRUE(output.text.ends_with("\n[next] command_not_found: 不可原样重试同一命令。读/搜文件用 "
                                    "read_file/grep_files/glob_files；python/node 用托管短名（须已供给）；缺工具先 "
                                    "runtime_status。不要 where python / WindowsApps。"))
      << output.text;
}

TEST_F(RunCommand, XdgOpenLaunchesWithoutAJob) {
  const auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  const auto opener = bin / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\n[ \"$1\" = bad.pdf ] && exit 1\nexit 0\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const std::string path = util::env_var("PATH").value_or("/usr/bin:/bin");
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  auto launched = run({{"command", "xdg-open file.pdf"}, {"runInBackground", true}});
  auto failed = run({{"command", "xdg-open bad.pdf"}});
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(launched.is_error) << launched.text;
  EXPECT_TRUE(std::regex_match(launched.text,
                               std::regex("\\(exit 0\\)\n\\[exit code: 0\\]\nnote: launched GUI \\(pid=[0-9]+\\); not a "
                                          "background job — do not job_output\\.\ncommand: xdg-open file\\.pdf")))
      << launched.text;
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "(exit 1)\n[exit code: 1]\nnote: GUI launcher exited non-zero.\ncommand: xdg-open bad.pdf");
}

TEST_F(RunCommand, UserStopKillsTheCommand) {
  context_.cancellation.cancel();
  auto output = run({{"command", "sleep 30"}});
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(output.text, "(超时 / 被杀)\nerror: 命令被用户停止");
}

TEST_F(RunCommand, AdmissionRefusals) {
  auto hard = run({{"command", "rm -rf /"}});
  EXPECT_TRUE(hard.is_error);
  EXPECT_TRUE(hard.text.starts_with("拒绝执行（安全硬线，不可关闭）：")) << hard.text;
  EXPECT_TRUE(hard.text.ends_with("。命令：`rm -rf /`"));

  auto server = run({{"command", "python3 -m http.server 8000"}});
  EXPECT_TRUE(server.is_error);
  EXPECT_TRUE(server.text.starts_with("(exit 1)\nerror: 拒绝启动常驻 HTTP/开发服务器")) << server.text;

  auto self_kill = run({{"command", "taskkill /im hadrel_lib_tests"}});
  EXPECT_EQ(self_kill.text, "拒绝执行：不能结束正在运行的 Tolvane 核心，迁移安装不能靠杀掉当前进程。");

  context_.agent_mode = "readonly";
  auto restricted = run({{"command", "ls | head"}});
  EXPECT_TRUE(restricted.text.starts_with("拒绝执行（受限级命令策略）：安全限制：")) << restricted.text;
  context_.agent_mode.clear();

  auto policy = std::make_shared<agent_core::SandboxPathPolicy>();
  policy->workspace_root = work();
  policy->config_error = agent_core::SandboxConfigError{"requested_sandbox_unavailable", "请求的沙箱不可用", std::nullopt};
  context_.sandbox = policy;
  auto unavailable = run({{"command", "echo x"}});
  EXPECT_EQ(unavailable.text, "拒绝执行（沙箱策略不可用，requested_sandbox_unavailable）：请求的沙箱不可用");
}

TEST_F(RunCommand, ChainsUnlessTheCompatibilitySwitchIsOff) {
  auto chained = run({{"command", "echo a && echo b"}});
  EXPECT_NE(chained.text.find("exec: executor=and-chain; seg0=executor=sh; seg1=executor=sh"), std::string::npos);
  ::setenv("HADREL_SHELL_COMPAT", " OFF ", 1);
  auto single = run({{"command", "echo a && echo b"}});
  ::unsetenv("HADREL_SHELL_COMPAT");
  EXPECT_EQ(single.text, std::string(kOkStatus) + "\nstdout:\na\nb\n");
}

TEST_F(RunCommand, OsSandboxConfinesTheCommand) {
  if (hooks::landlock_abi_version() == 0) GTEST_SKIP() << "no Landlock on this kernel";
  if (agent_core::is_in_temp_dir(dir_.string())) GTEST_SKIP() << "the sandbox lets writes into the system temporary directory pass, and this scratch directory lies in it";
  std::filesystem::create_directories(dir_ / "outside");
  auto policy = std::make_shared<agent_core::SandboxPathPolicy>();
  policy->mode = agent_core::SandboxMode::workspace;
  policy->workspace_root = work();
  policy->app_data_root = (dir_ / "data").string();
  policy->os_enforce = true;
  context_.sandbox = policy;
  const std::string outside = (dir_ / "outside" / "x.txt").string();
  auto output = run({{"command", "echo in > in.txt; echo out > '" + outside + "'"}});
  EXPECT_TRUE(output.is_error);
  EXPECT_NE(output.text.find("exec: OS 写强制已应用于本命令子进程（若开启禁网则含网络限制）"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "work" / "in.txt"));
  EXPECT_FALSE(std::filesystem::exists(outside));
}

TEST_F(RunCommand, WriteTargetsTheUserNamedBecomeGrants) {
  if (agent_core::is_in_temp_dir(dir_.string())) GTEST_SKIP() << "the sandbox lets writes into the system temporary directory pass, and this scratch directory lies in it";
  auto policy = std::make_shared<agent_core::SandboxPathPolicy>();
  policy->mode = agent_core::SandboxMode::workspace;
  policy->workspace_root = work();
  context_.sandbox = policy;
  std::filesystem::create_directories(dir_ / "reports");
  const std::string target = (dir_ / "reports" / "r.txt").string();
  context_.user_request = "把报告写到 " + target;
  auto output = run({{"command", "echo done > '" + target + "'"}});
  EXPECT_FALSE(output.is_error) << output.text;
  EXPECT_EQ(policy->user_path_grants.snapshot(), std::vector<std::string>{(dir_ / "reports").string()});
}

TEST_F(RunCommand, ToolOperationsThroughTheAgentToolInterface) {
  RunCommandTool tool;
  boost::asio::io_context io;
  // The operations borrow their arguments until they complete.
  const json read_only = {{"command", "ls -la"}};
  const json dangerous = {{"command", "sudo rm x"}};
  auto profile = boost::asio::co_spawn(io, tool.permission_profile(read_only, context_), boost::asio::use_future);
  auto risky = boost::asio::co_spawn(io, tool.permission_profile(dangerous, context_), boost::asio::use_future);
  auto executed = boost::asio::co_spawn(io, tool.execute({{"command", "echo via tool"}}, context_), boost::asio::use_future);
  io.run();
  const auto read = profile.get();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->risk, "read");
  EXPECT_EQ(read->description, "只读诊断");
  EXPECT_EQ(read->details["riskLevel"], "R0");
  const auto high = risky.get();
  ASSERT_TRUE(high);
  EXPECT_EQ(high->risk, "high");
  EXPECT_EQ(high->details["permissionKey"], "shell:dangerous");
  EXPECT_EQ(executed.get().text, std::string(kOkStatus) + "\nstdout:\nvia tool\n");
}

}  // namespace
}  // namespace hadrel::app::shell_tool
