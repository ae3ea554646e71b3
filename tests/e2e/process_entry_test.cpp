// Start-up refusals and the data directory layout of tolvane-core.
#include <filesystem>

#include <fmt/format.h>

#include "core_fixture.hpp"

namespace tolvane::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDataDirLine = "[tolvane-core] Tolvane Core requires an absolute host data directory";

TEST(ProcessEntry, RefusesAMissingBlankOrRelativeDataDirectory) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  const Case cases[] = {{"unset", std::nullopt}, {"empty", ""}, {"blank", "   "}, {"relative", "data/dir"}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    if (c.value) {
      env["HADREL_DATA_DIR"] = *c.value;
    } else {
      unset.push_back("HADREL_DATA_DIR");
    }
    auto core = start_core(env, {}, unset);
    EXPECT_EQ(core->wait_exit(), 1) << c.name;
    EXPECT_NE(core->stderr_text().find(kDataDirLine), std::string::npos) << c.name << ": " << core->stderr_text();
    EXPECT_FALSE(core->read_line(std::chrono::milliseconds(100)).has_value()) << c.name;
  }
}

TEST(ProcessEntry, UnsupportedModesExitWithTwoBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {{"--acp"}, "[tolvane-core] ACP support is not compiled in (core-acp)"},
      {{"--native-messaging-host"}, "[tolvane-core] browser-bridge feature disabled"},
      {{"--native-messaging-host", "--acp"}, "[tolvane-core] ACP support is not compiled in (core-acp)"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto core = start_core({}, c.args, {"HADREL_DATA_DIR"});  // refused even without a data directory
    EXPECT_EQ(core->wait_exit(), 2);
    EXPECT_NE(core->stderr_text().find(c.line), std::string::npos) << core->stderr_text();
  }
}

TEST(ProcessEntry, ModeWordsInOtherSpellingsAreOrdinaryArguments) {
  testing::TempDir dir;
  auto core = start_core(core_env(dir.path()), {"--ACP", "--acp=1"});
  EXPECT_TRUE(core->read_line().has_value());  // event.ready
  core->close_stdin();
  EXPECT_EQ(core->wait_exit(), 0);
}

TEST(ProcessEntry, DataDirectoryWithSurroundingWhiteSpaceIsAcceptedAndLaidOut) {
  testing::TempDir dir;
  const auto data = dir.path() + "/data";
  auto env = core_env(data);
  env["HADREL_DATA_DIR"] = fmt::format("  {}\t", data);
  auto core = start_core(env);
  ASSERT_TRUE(core->read_line().has_value()) << core->stderr_text();
  for (const char* sub : {"db", "artifacts/uploads", "skills", "memory", "logs", "workspace", "workspace-volume",
                          "meetings", "knowledge/store", "llm_wiki", "experts"}) {
    EXPECT_TRUE(fs::is_directory(fs::path(data) / sub)) << sub;
  }
  core->close_stdin();
  EXPECT_EQ(core->wait_exit(), 0);
  EXPECT_TRUE(fs::is_regular_file(fs::path(data) / "logs" / "tolvane-core.log"));
}

TEST(ProcessEntry, ClosedStandardInputMeansAnOrderlyShutdown) {
  testing::TempDir dir;
  testing::ChildOptions options;
  options.program = TOLVANE_CORE_BIN;
  options.env = core_env(dir.path());
  options.close_stdin = true;
  testing::ChildProcess core(options);
  EXPECT_TRUE(core.read_line().has_value());
  EXPECT_EQ(core.wait_exit(), 0);
  EXPECT_NE(core.stderr_text().find("hadrel_stdio event=exit reason=eof io_kind=None"), std::string::npos);
}

TEST(ProcessEntry, ClosedStandardOutputFailsTheReadyWriteWithoutASignal) {
  testing::TempDir dir;
  auto core = start_core(core_env(dir.path()));
  core->close_stdout();
  EXPECT_EQ(core->wait_exit(), 1);  // not killed by SIGPIPE
  const auto err = core->stderr_text();
  EXPECT_NE(err.find("reason=brokenPipe io_kind=BrokenPipe stage=body"), std::string::npos) << err;
  EXPECT_NE(err.find("hadrel_stdio event=exit reason=readyWriteFailure io_kind=Some(BrokenPipe)"), std::string::npos)
      << err;
}

TEST(ProcessEntry, MissingResourceDirectoryIsOnlyAWarning) {
  testing::TempDir dir;
  auto env = core_env(dir.path());
  env["HADREL_RESOURCE_DIR"] = dir.path();  // no builtin-skills/ here
  auto core = start_core(env);
  ASSERT_TRUE(core->read_line().has_value());
  core->close_stdin();
  EXPECT_EQ(core->wait_exit(), 0);
  EXPECT_NE(core->stderr_text().find("[tolvane-core] WARN resource-dir-missing"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::e2e
