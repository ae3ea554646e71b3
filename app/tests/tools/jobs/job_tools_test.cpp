#include <hadrel_lib/tools/jobs/job_registry.hpp>
#include <hadrel_lib/tools/jobs/job_tools.hpp>
#include <hadrel_lib/tools/shell/live_output.hpp>
#include <hadrel_lib/tools/shell/output_capture.hpp>
#include <hadrel_lib/tools/shell/run_command_tool.hpp>
#include <hadrel_lib/tools/shell/shell_executors.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "../shell/shell_test_support.hpp"

namespace hadrel::app::jobs {
namespace {

class JobToolsTest : public shell_tool::test_support::ShellToolTest {
 protected:
  void SetUp() override {
    ShellToolTest::SetUp();
    // Each test has runs and sessions of its own in the process-wide registry.
    const std::string suffix = util::generate_nanoid(util::kNanoidAlphabet, 8);
    context_.run_id = "run-" + suffix;
    context_.session_id = "session-" + suffix;
  }

  // A shell script in the work directory, run as "sh <name>" (a workspace script, R1).
  std::string script(const std::string& name, const std::string& body) {
    std::ofstream(std::filesystem::path(work()) / name) << body << "\n";
    return "sh " + name;
  }

  // Starts a background job and answers its id.
  std::string start(const std::string& command) {
    const tools_core::ToolOutput out =
        shell_tool::execute_run_command({{"command", command}, {"runInBackground", true}}, context_);
    EXPECT_FALSE(out.is_error) << out.text;
    std::smatch match;
    const std::string text = out.text;
    EXPECT_TRUE(std::regex_search(text, match, std::regex("^Started background job ([A-Za-z0-9_-]{10})\\.")))
        << text;
    return match.size() > 1 ? match[1].str() : std::string();
  }

  tools_core::ToolOutput wait_exit(const std::string& id) {
    return run_job_output({{"jobId", id}, {"waitForExit", true}, {"waitMs", 120000}}, context_);
  }
};

TEST_F(JobToolsTest, BackgroundStartAnswersAndFinishes) {
  const tools_core::ToolOutput started =
      shell_tool::execute_run_command({{"command", "echo hello"}, {"runInBackground", true}}, context_);
  ASSERT_FALSE(started.is_error) << started.text;
  EXPECT_NE(started.text.find("\n[exit code: pending]\n[exitCodeScope: process]\nlog: "), std::string::npos)
      << started.text;
  EXPECT_NE(started.text.find("Use job_output(jobId=\""), std::string::npos);
  const std::string id = started.text.substr(23, 10);
  const tools_core::ToolOutput out = wait_exit(id);
  EXPECT_FALSE(out.is_error);
  EXPECT_TRUE(out.text.starts_with("job " + id + " exited [exit code: 0]\n[exitCodeScope: process]\ncommand: echo hello\nlog: "))
      << out.text;
  EXPECT_TRUE(out.text.ends_with("\n\nhello\n")) << out.text;
  auto record = JobRegistry::instance().lookup(id);
  ASSERT_TRUE(record);
  EXPECT_FALSE(std::filesystem::exists(record->pid_path));
  EXPECT_TRUE(std::filesystem::path(record->log_path).filename().string().starts_with("job-"));
  EXPECT_EQ(JobRegistry::instance().count_run_job_notices(context_.run_id), 1u);
}

TEST_F(JobToolsTest, StdinFeedsARunningJob) {
  const std::string id = start(script("feed.sh", "read line; echo got:$line; exit 3"));
  const tools_core::ToolOutput fed = run_job_stdin({{"jobId", id}, {"data", "abc\n"}}, context_);
  EXPECT_EQ(fed.text, "已写入 job " + id + " stdin（4 字节）");
  const tools_core::ToolOutput out = wait_exit(id);
  EXPECT_NE(out.text.find(" exited [exit code: 3]"), std::string::npos) << out.text;
  EXPECT_TRUE(out.text.ends_with("got:abc\n")) << out.text;
  const tools_core::ToolOutput late = run_job_stdin({{"jobId", id}, {"data", "x"}}, context_);
  EXPECT_TRUE(late.is_error);
  EXPECT_EQ(late.text, "job " + id + " 已不在运行");
  const tools_core::ToolOutput with_data = run_job_output({{"jobId", id}, {"data", "x"}}, context_);
  EXPECT_EQ(with_data.text, "job " + id + " 已不在运行");
}

TEST_F(JobToolsTest, JobOutlivesItsWindowIsListedAndKilled) {
  const std::string command = script("long.sh", "echo started; sleep 600");
  const std::string id = start(command);
  // A wait window that ends while the job runs is a normal answer with the running notice.
  const tools_core::ToolOutput waited = run_job_output({{"jobId", id}, {"waitForExit", true}, {"waitMs", 0}}, context_);
  EXPECT_FALSE(waited.is_error);
  EXPECT_TRUE(waited.text.starts_with("job " + id + " 仍在运行（本次 wait 1ms 到时，不是失败，进程未终止）。")) << waited.text;
  EXPECT_NE(waited.text.find("\n[backgroundElapsedMs: "), std::string::npos);
  EXPECT_NE(waited.text.find("\n[logChangeDuringWait: "), std::string::npos);
  EXPECT_NE(waited.text.find("job " + id + " running [exit code: pending]"), std::string::npos);

  const tools_core::ToolOutput listed = run_job_list(context_);
  EXPECT_TRUE(std::regex_match(listed.text, std::regex(id + "  running  exit=-  pid=[0-9]+  " + command)))
      << listed.text;

  const tools_core::ToolOutput killed = run_job_kill({{"jobId", id}}, context_);
  EXPECT_EQ(killed.text, "已终止 job " + id);
  EXPECT_EQ(JobRegistry::instance().lookup(id)->state, JobState::killed);
  const tools_core::ToolOutput again = run_job_kill({{"jobId", id}}, context_);
  EXPECT_FALSE(again.is_error);
  EXPECT_EQ(again.text, "job " + id + " 已不在运行");
  const tools_core::ToolOutput out = wait_exit(id);
  EXPECT_NE(out.text.find("job " + id + " killed [exit code: pending]"), std::string::npos) << out.text;
}

TEST_F(JobToolsTest, RunLimitRefusesTheFifthAndShutdownStopsAll) {
  std::vector<std::string> ids;
  const std::string command = script("wait.sh", "sleep 600");
  for (int i = 0; i < 4; ++i) ids.push_back(start(command));
  const tools_core::ToolOutput fifth =
      shell_tool::execute_run_command({{"command", command}, {"runInBackground", true}}, context_);
  EXPECT_TRUE(fifth.is_error);
  EXPECT_EQ(fifth.text, "本 run 已有 4 个未完成后台 job。请先 job_output / job_kill 收割后再启动。");
  EXPECT_EQ(JobRegistry::instance().count_running_run_jobs(context_.run_id), 4u);

  EXPECT_GE(JobRegistry::instance().stop_all(std::chrono::seconds(30)), 4u);
  for (const std::string& id : ids) {
    auto record = JobRegistry::instance().lookup(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, JobState::killed);
    // The process group is gone: its pid no longer names a live process.
    EXPECT_NE(::kill(static_cast<pid_t>(record->pid), 0), 0);
  }
  EXPECT_EQ(JobRegistry::instance().count_running_run_jobs(context_.run_id), 0u);
}

TEST_F(JobToolsTest, RefusalsAndForeignSessions) {
  EXPECT_EQ(run_job_output(nlohmann::json::object(), context_).text, "缺少必填参数 jobId");
  EXPECT_EQ(run_job_kill({{"jobId", 5}}, context_).text, "缺少必填参数 jobId");
  EXPECT_EQ(run_job_stdin({{"jobId", "x"}}, context_).text, "缺少必填参数 data");
  EXPECT_EQ(run_job_output({{"jobId", " nope "}}, context_).text, "未知 job：nope");
  EXPECT_EQ(run_job_list(context_).text, "（当前会话没有后台 job）");
  const std::string id = start(script("quick.sh", "exit 0"));
  tools_core::ToolContext other = context_;
  // Unique, so jobs other tests of this process left in their own sessions are not listed here.
  other.session_id = context_.session_id + "-other";
  EXPECT_EQ(run_job_output({{"jobId", id}}, other).text, "job 不属于当前会话");
  EXPECT_EQ(run_job_kill({{"jobId", id}}, other).text, "job 不属于当前会话");
  EXPECT_EQ(run_job_list(other).text, "（当前会话没有后台 job）");
  wait_exit(id);

  const tools_core::ToolOutput dangerous =
      shell_tool::execute_run_command({{"command", "echo a; echo b"}, {"runInBackground", true}}, context_);
  EXPECT_TRUE(dangerous.is_error);
  EXPECT_EQ(dangerous.text, "后台 job 只允许 R0/R1 命令（当前 shell:generic）。请去掉 runInBackground，走前台以便审批。");
}

TEST_F(JobToolsTest, ForegroundDeadlineHandsOverToAJob) {
  const std::string command = script("slow.sh", "echo before; sleep 600");
  auto prepared = shell_tool::prepare_shell_child(command, work(), context_);
  ASSERT_TRUE(prepared);
  shell_tool::ShellCall call;
  call.context = &context_;
  call.hand_over = [this](shell_tool::HandOverRequest& request) {
    return hand_over_to_background_job(context_, false, request);
  };
  shell_tool::StreamReaders readers(call, false, shell_tool::kLiveReadBytes);
  // The deadline has come as the child starts.
  const shell_tool::ChildEnd end = shell_tool::run_child(*prepared, Clock::now(), call, readers);
  ASSERT_EQ(end.kind, shell_tool::ChildEnd::Kind::handed_over) << end.error;
  const std::string& id = end.handed.job_id;
  EXPECT_EQ(end.handed.notice,
            "[yield] 本次等待预算 0ms 已到，已转为后台 job " + id +
                "，进程未终止。\n[exit code: pending]\n[exitCodeScope: process]\n用 job_output(jobId=\"" + id +
                "\", waitForExit=true) 等待有限作业退出，或用 wait=true 等待新日志。单次最多等待 300s；仍在运行时继续使用同一 job ID。");
  auto record = JobRegistry::instance().lookup(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, JobState::running);
  EXPECT_EQ(std::filesystem::path(record->log_path).filename(), "job-" + id + ".log");
  EXPECT_TRUE(std::filesystem::exists(record->pid_path));
  const std::string log = read_log_tail(record->log_path, 65536);
  EXPECT_TRUE(log.starts_with("--- live ---\n") || log.starts_with("stdout:\nbefore\n--- live ---\n")) << log;
  EXPECT_NE(run_job_list(context_).text.find(id + "  running  exit=-  pid="), std::string::npos);

  EXPECT_EQ(run_job_kill({{"jobId", id}}, context_).text, "已终止 job " + id);
  const tools_core::ToolOutput out = wait_exit(id);
  EXPECT_NE(out.text.find("job " + id + " killed [exit code: pending]"), std::string::npos) << out.text;
  // Waiting for the watchers: the adopted child is reaped and its log carries the exit trailer.
  JobRegistry::instance().stop_all(std::chrono::seconds(30));
  EXPECT_NE(::kill(static_cast<pid_t>(record->pid), 0), 0);
  EXPECT_TRUE(read_log_tail(record->log_path, 65536).ends_with("\n[exit code: pending]\n[exitCodeScope: process]\n"));
}

TEST_F(JobToolsTest, HandOverRefusals) {
  shell_tool::HandOverRequest request;
  request.command = "sudo rm -rf /opt/x";
  request.stdout_shared = std::make_shared<shell_tool::SharedOutput>(1024);
  request.stderr_shared = std::make_shared<shell_tool::SharedOutput>(1024);
  auto refused = hand_over_to_background_job(context_, false, request);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("命令执行超时（已终止）；危险命令超时仍终止（")) << refused.error();

  const std::string command = script("wait.sh", "sleep 600");
  for (int i = 0; i < 4; ++i) start(command);
  request.command = command;
  refused = hand_over_to_background_job(context_, false, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "命令执行超时（已终止）；本 run 已有 4 个未完成后台 job");
  JobRegistry::instance().terminate_session(context_.session_id);
  EXPECT_EQ(JobRegistry::instance().count_running_session_jobs(context_.session_id), 0u);
  JobRegistry::instance().stop_all(std::chrono::seconds(30));
}

TEST_F(JobToolsTest, CancelledWaitEnds) {
  const std::string id = start(script("wait.sh", "sleep 600"));
  util::CancellationToken token;
  context_.cancellation = token;
  token.cancel();
  const tools_core::ToolOutput out = run_job_output({{"jobId", id}, {"wait", true}, {"waitMs", 300000}}, context_);
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "job_output 等待被取消");
  run_job_kill({{"jobId", id}}, context_);
  JobRegistry::instance().stop_all(std::chrono::seconds(30));
}

TEST_F(JobToolsTest, LogTail) {
  const std::string path = (dir_ / "log.txt").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(5000 - 4096 - 1, 'a') << "\xC3\xA9" << std::string(4095, 'b');
  }
  const std::string tail = read_log_tail(path, 4096);
  EXPECT_TRUE(tail.starts_with("…[earlier output omitted, 5000 bytes total]\n")) << tail.substr(0, 60);
  EXPECT_EQ(tail.substr(tail.find('\n') + 1), std::string(4095, 'b'));
  EXPECT_EQ(read_log_tail(path, 100000).size(), 5000u);
  EXPECT_EQ(read_log_tail((dir_ / "missing").string(), 4096), "");
}

TEST_F(JobToolsTest, ToolDefinitionsInToolSetOrder) {
  const auto tools = make_job_tools();
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]->definition().name, "job_output");
  EXPECT_EQ(tools[1]->definition().name, "job_list");
  EXPECT_EQ(tools[2]->definition().name, "job_kill");
  EXPECT_EQ(tools[3]->definition().name, "job_stdin");
  EXPECT_TRUE(tools[0]->definition().read_only);
  EXPECT_EQ(tools[0]->definition().input_schema["properties"]["tailBytes"]["maximum"], 65536);
}

}  // namespace
}  // namespace hadrel::app::jobs

#include <hadrel_lib/tools/jobs/job_notices.hpp>

namespace hadrel::app::jobs {
namespace {

TEST_F(JobToolsTest, EndedJobsLeaveOneCompletionNoticeEach) {
  const std::string id = start(script("two.sh", "exit 2"));
  wait_exit(id);
  const auto notices = take_job_completion_notices(context_.session_id);
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_EQ(notices[0], "后台 job " + id + " 已结束（exit code 2）。\n[exitCodeScope: process]\n用 job_output 读尾部，勿 sleep 轮询。");
  EXPECT_TRUE(take_job_completion_notices(context_.session_id).empty());
}

}  // namespace
}  // namespace hadrel::app::jobs
