#include <hadrel_lib/tools/shell/runtime_preparation.hpp>

#include <atomic>
#include <fstream>
#include <future>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <hadrel_agent_core/shell/python_isolation.hpp>
#include <hadrel_agent_core/shell/simple_command.hpp>
#include <hadrel_lib/provision/runtime_needs.hpp>
#include <hadrel_lib/tools/shell/run_command_tool.hpp>
#include <hadrel_lib/tools/shell/runtime_rewrite.hpp>
#include <hadrel_lib/tools/web/runtime_provision_probe.hpp>
#include <hadrel_util/text.hpp>

#include "fake_managed_runtimes.hpp"
#include "shell_test_support.hpp"

namespace hadrel::app::shell_tool {
namespace {

using Clock = RuntimePreparationBudget::Clock;
using Keys = std::vector<std::string>;

// PATH on a scratch directory for the scope, so that the system's browsers are the test's.
class ScopedSystemPath {
 public:
  explicit ScopedSystemPath(const std::filesystem::path& dir) : dir_(dir), old_(util::env_var("PATH")) {
    std::filesystem::create_directories(dir_);
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~ScopedSystemPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ScopedSystemPath(const ScopedSystemPath&) = delete;
  ScopedSystemPath& operator=(const ScopedSystemPath&) = delete;

  void add_program(std::string_view name) {
    const auto path = dir_ / std::string(name);
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
  }
  void remove_program(std::string_view name) { std::filesystem::remove(dir_ / std::string(name)); }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

class RuntimeNeeds : public test_support::ShellToolTest {};

TEST_F(RuntimeNeeds, KeysInTestingOrder) {
  test_support::ScopedFakeRuntimes runtimes;
  ScopedSystemPath system(dir_ / "system-bin");
  struct Case {
    std::string_view command;
    Keys keys;
  };
  const Case cases[] = {
      {"ls -la", {}},
      {"python3 script.py && ffmpeg -i a.mp4 b.mp3", {"python", "ffmpeg"}},
      {"/usr/bin/python3 x.py", {}},
      {"\"/opt/py/python3\" x.py", {}},
      {"uv pip install x", {"python", "uv"}},
      {"uvx ruff", {"python", "uv"}},
      {"uv add x", {"uv"}},
      {"echo %HADREL_PYTHON_BIN%", {"python"}},
      {"echo $PYTHON_BIN", {}},
      {"echo $FFPROBE_BIN", {"ffmpeg"}},
      {"npx prettier x.js", {"node"}},
      {"pandoc a.md -o a.docx", {"pandoc"}},
      {"chromium --version", {"playwright-chromium"}},
      {"echo ${PLAYWRIGHT_BROWSERS_PATH}", {"playwright-chromium"}},
      {"python3.11 -V", {"python"}},
      {"node x.js && pandoc a.md", {"node", "pandoc"}},
  };
  for (const Case& c : cases) EXPECT_EQ(needed_runtime_keys(c.command, c.command), c.keys) << c.command;
  // A reference already expanded in the command still counts through the model's text.
  EXPECT_EQ(needed_runtime_keys("echo /opt/ffmpeg", "echo $FFMPEG_BIN"), Keys{"ffmpeg"});
  // Browser automation needs the managed Chromium only without a usable browser.
  EXPECT_EQ(needed_runtime_keys("python -m playwright codegen", "python -m playwright codegen"),
            (Keys{"python", "playwright-chromium"}));
  system.add_program("google-chrome");
  EXPECT_EQ(needed_runtime_keys("python -m playwright codegen", "python -m playwright codegen"), Keys{"python"});
  system.remove_program("google-chrome");
  runtimes.resolve(runtime::RuntimeProgram::chromium, "/rt/chrome");
  EXPECT_EQ(needed_runtime_keys("python tools/browser.py", "python tools/browser.py"), Keys{"python"});
}

TEST(RuntimeNeedsWords, WordHelpers) {
  EXPECT_TRUE(agent_core::first_word_is_path("  ./python x"));
  EXPECT_TRUE(agent_core::first_word_is_path("C:\\py\\python.exe"));
  EXPECT_TRUE(agent_core::first_word_is_path("'my dir/python' x"));
  EXPECT_FALSE(agent_core::first_word_is_path("python x/y.py"));
  EXPECT_EQ(provision::program_stem("\"Python3.EXE\" a"), "python3");
  EXPECT_EQ(provision::program_stem("/usr/bin/node x"), "node");
  EXPECT_EQ(provision::program_stem(""), "");
  EXPECT_TRUE(agent_core::is_python_program_name("python3.12"));
  EXPECT_FALSE(agent_core::is_python_program_name("python3."));
  EXPECT_FALSE(agent_core::is_python_program_name("python2"));
  EXPECT_EQ(agent_core::simple_command_words("/usr/bin/a 'b c' \"d\\\"e\""), (Keys{"/usr/bin/a", "b c", "d\"e"}));
  EXPECT_EQ(agent_core::simple_command_words("a | b"), std::nullopt);
  EXPECT_EQ(agent_core::simple_command_words("a 'b"), std::nullopt);
}

class RuntimeGate : public test_support::ShellToolTest {
 protected:
  std::optional<tools_core::ToolOutput> gate(std::string_view command, RuntimePreparationBudget& budget,
                                             std::function<bool()> stopped = {}) {
    return prepare_managed_runtimes(command, command, context_, budget, stopped);
  }
  static nlohmann::json envelope(const tools_core::ToolOutput& output) { return nlohmann::json::parse(output.text); }
  std::vector<std::string> progress() const {
    std::vector<std::string> texts;
    for (const auto& event : events_->of_type("tool_result_delta")) {
      EXPECT_EQ(event["channel"], "log");
      EXPECT_EQ(event["name"], "run_command");
      EXPECT_FALSE(event.contains("statusCode") && !event["statusCode"].is_null());
      texts.push_back(event["delta"].get<std::string>());
    }
    return texts;
  }

  test_support::ScopedFakeRuntimes runtimes_;
};

TEST_F(RuntimeGate, NoRuntimeNeededTouchesNothing) {
  RuntimePreparationBudget budget{std::nullopt, Clock::now() + std::chrono::seconds(60)};
  EXPECT_FALSE(gate("ls -la", budget));
  EXPECT_EQ(runtimes_.fake->registrations, 0);
  EXPECT_TRUE(runtimes_.fake->ensured.empty());
  EXPECT_TRUE(progress().empty());
}

TEST_F(RuntimeGate, GroupAWaitsForItsProvisioning) {
  const auto start = Clock::now();
  // Ready already: asked anyway, no progress text.
  runtimes_.resolve(runtime::RuntimeProgram::python, "/rt/python/bin/python3");
  RuntimePreparationBudget budget{start + kPreparationCap, start + std::chrono::seconds(60)};
  EXPECT_FALSE(gate("python3 x.py", budget));
  EXPECT_EQ(runtimes_.fake->ensured, Keys{"python"});
  runtimes_.resolve(runtime::RuntimeProgram::uv, "/rt/uv/uv");
  EXPECT_TRUE(progress().empty());
  // A finished wait moves the deadline by no more than the time it took; without a cap it stays.
  const auto after = Clock::now();
  EXPECT_GE(budget.command_deadline, start + std::chrono::seconds(60));
  EXPECT_LE(budget.command_deadline, start + std::chrono::seconds(60) + (after - start));
  RuntimePreparationBudget uncapped{std::nullopt, start + std::chrono::seconds(60)};
  EXPECT_FALSE(gate("python3 x.py", uncapped));
  EXPECT_EQ(uncapped.command_deadline, start + std::chrono::seconds(60));
  // A provisioning that answers only when asked for its result counts as finished.
  runtimes_.fake->pending["uv"] = std::async(std::launch::deferred, [] { return provision::ProvisionResult{}; }).share();
  EXPECT_FALSE(gate("uv --version", uncapped));

  // Missing: the progress text goes out, and a provisioning error is the answer.
  runtimes_.fake->errors["node"] = "download failed";
  auto failed = gate("node x.js", budget);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->is_error);
  EXPECT_EQ(failed->error_class, tools_core::ToolErrorClass::resource);
  const auto failure = envelope(*failed);
  EXPECT_EQ(failure["code"], "MANAGED_RUNTIME_INSTALL_FAILED");
  EXPECT_EQ(failure["retryCondition"], "runtime_ready");
  EXPECT_EQ(failure["message"], "download failed");
  EXPECT_EQ(failure["runtimeKey"], "node");
  EXPECT_EQ(failure["executionStarted"], false);
  EXPECT_EQ(progress(), Keys{"Preparing node for this command…"});
  // Keys in byte order, compact.
  EXPECT_LT(failed->text.find("\"retryCondition\""), failed->text.find("\"retryable\""));
  EXPECT_EQ(failed->text.find(": "), std::string::npos);
}

TEST_F(RuntimeGate, GroupAWaitEndsOnCancellationCapOrDeadline) {
  std::promise<provision::ProvisionResult> never;
  runtimes_.fake->pending["python"] = never.get_future().share();
  const auto now = Clock::now();
  struct Case {
    std::optional<Clock::time_point> cap;
    Clock::time_point deadline;
    bool cancelled;
    std::string_view code;
    std::string_view message_start;
  };
  const Case cases[] = {
      {now + kPreparationCap, now + std::chrono::seconds(60), true, "MANAGED_RUNTIME_PREPARATION_CANCELLED",
       "Waiting for python was cancelled. The command was not started."},
      {now - std::chrono::seconds(1), now + std::chrono::seconds(60), false, "MANAGED_RUNTIME_INSTALL_WAIT_BUDGET",
       "The one-hour preparation limit was reached while waiting for python."},
      {std::nullopt, now - std::chrono::seconds(1), false, "MANAGED_RUNTIME_INSTALL_WAIT_BUDGET",
       "[exit code: ?]\nexec: skipped-cmd\nerror: managed_python_install_wait_budget\n托管 python 的准备等待已达到本命令 timeoutMs"},
  };
  for (const Case& c : cases) {
    RuntimePreparationBudget budget{c.cap, c.deadline};
    auto answer = gate("python x.py", budget, [&c] { return c.cancelled; });
    ASSERT_TRUE(answer);
    const auto json = envelope(*answer);
    EXPECT_EQ(json["code"], c.code);
    EXPECT_TRUE(json["message"].get<std::string>().starts_with(c.message_start)) << json["message"];
    EXPECT_EQ(json["retryCondition"], c.cancelled ? "user_request" : "runtime_ready");
    // An unfinished wait never moves the deadline.
    EXPECT_EQ(budget.command_deadline, c.deadline);
  }
}

TEST_F(RuntimeGate, GroupBAnswersWithoutWaitingBehindOthers) {
  // Busy: refused at once, no progress text.
  runtimes_.fake->busy = true;
  RuntimePreparationBudget budget{std::nullopt, Clock::now() + std::chrono::seconds(60)};
  auto busy = gate("ffmpeg -i a.mp4 b.mp3", budget);
  ASSERT_TRUE(busy);
  EXPECT_EQ(envelope(*busy)["code"], "MANAGED_RUNTIME_INSTALL_IN_PROGRESS");
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(runtimes_.fake->ensured.empty());
  runtimes_.fake->busy = false;

  // Under 15000 ms left: the message names what is left.
  RuntimePreparationBudget short_budget{std::nullopt, Clock::now() + std::chrono::milliseconds(14'999)};
  auto tight = gate("ffmpeg -version", short_budget);
  ASSERT_TRUE(tight);
  const auto json = envelope(*tight);
  EXPECT_EQ(json["code"], "MANAGED_RUNTIME_INSTALL_BUDGET");
  const std::string message = json["message"];
  EXPECT_TRUE(message.starts_with("(exit 1)\n[exit code: 1]\nexec: skipped-cmd\nerror: managed_ffmpeg_install_budget\n"));
  const auto ms = message.find("当前命令剩余 ");
  ASSERT_NE(ms, std::string::npos);
  const long left = std::stol(message.substr(ms + std::string_view("当前命令剩余 ").size()));
  EXPECT_GT(left, 14'000);
  EXPECT_LT(left, 15'000);

  // Provisioning that leaves the runtime missing: unavailable, with its error.
  runtimes_.fake->errors["ffmpeg"] = "no asset";
  auto missing = gate("ffprobe x.mp4", budget);
  ASSERT_TRUE(missing);
  const auto unavailable = envelope(*missing);
  EXPECT_EQ(unavailable["code"], "MANAGED_RUNTIME_UNAVAILABLE");
  EXPECT_EQ(unavailable["retryCondition"], "runtime_repaired");
  const std::string text = unavailable["message"];
  EXPECT_TRUE(text.starts_with("(exit 1)\n[exit code: 1]\nexec: skipped-cmd\nerror: managed_ffmpeg_unavailable\n"));
  EXPECT_TRUE(text.ends_with("\nprovisionError: no asset")) << text;
  EXPECT_EQ(progress(), Keys{"正在按需安装托管 ffmpeg（首次可能需要几分钟）…"});

  // A provisioning that makes it resolve lets the command go, whatever it reported.
  runtimes_.fake->installs["playwright-chromium"] = {runtime::RuntimeProgram::chromium, "/rt/chrome"};
  runtimes_.fake->errors["playwright-chromium"] = "partial";
  EXPECT_FALSE(gate("chromium --version", budget));
}

TEST_F(RuntimeGate, RefusalsTellWhetherTheProvisioningIsBusy) {
  // The service of this build with a provisioning step that holds the permit until released.
  runtimes_.resolve(runtime::RuntimeProgram::python, "/rt/python/bin/python3");
  auto steps = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release;
  auto step = [steps, released = release.get_future().share()](const std::filesystem::path&, std::string_view) {
    ++*steps;
    released.wait();
    return provision::ProvisionResult{};
  };
  struct Installed {
    std::shared_ptr<provision::ManagedRuntimes> previous;
    ~Installed() { provision::install_managed_runtimes(previous); }
  } installed{provision::install_managed_runtimes(provision::make_local_managed_runtimes(step))};
  EXPECT_FALSE(web_tools::provision_busy());

  // A wait given up while its provisioning runs: the answer says the provisioning is busy.
  RuntimePreparationBudget budget{Clock::now() + kPreparationCap, Clock::now() + std::chrono::seconds(60)};
  auto cancelled = gate("python x.py", budget, [steps] { return steps->load() > 0; });
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(envelope(*cancelled)["code"], "MANAGED_RUNTIME_PREPARATION_CANCELLED");
  EXPECT_EQ(envelope(*cancelled)["provisionBusy"], true);
  EXPECT_TRUE(web_tools::provision_busy());

  // The gate refuses a missing runtime behind it, and its answer says busy too.
  auto behind = gate("ffmpeg -version", budget);
  ASSERT_TRUE(behind);
  EXPECT_EQ(envelope(*behind)["code"], "MANAGED_RUNTIME_INSTALL_IN_PROGRESS");
  EXPECT_EQ(envelope(*behind)["provisionBusy"], true);

  // Once the provisioning ended the permit is free again.
  release.set_value();
  EXPECT_EQ(provision::managed_runtimes()->ensure(context_.data_dir, "python").get(), std::nullopt);
  EXPECT_FALSE(web_tools::provision_busy());
  EXPECT_EQ(steps->load(), 2);
}

TEST_F(RuntimeGate, SkippedCommandThroughTheToolStartsNothing) {
  runtimes_.fake->busy = true;
  context_.tool_call_id.clear();
  const std::string marker = work() + "/ran";
  const auto output = execute_run_command(
      {{"command", "ffmpeg -version > /dev/null; touch " + marker}, {"timeoutMs", 60000}}, context_);
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(envelope(output)["code"], "MANAGED_RUNTIME_INSTALL_IN_PROGRESS");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(events_->types().empty());
}

}  // namespace
}  // namespace hadrel::app::shell_tool
