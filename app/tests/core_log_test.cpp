#include <hadrel_lib/logging/core_log.hpp>

#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/thread_name.hpp>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

namespace hadrel::app {
namespace core_log_test {
namespace fs = std::filesystem;

fs::path test_tmp_root() {
  const char* configured = std::getenv("TOLVANE_TEST_TMP");
  return configured != nullptr && *configured != '\0' ? fs::path(configured) : fs::temp_directory_path();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Sets an environment variable for the test's duration.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
    ::tzset();
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class CoreLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = test_tmp_root() / ("core-log-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::shared_ptr<FileLogger> open_sink(std::uint64_t max_bytes = 10485760, std::size_t keep = 5) {
    auto sink = FileLogger::open(FileLoggerOptions{.dir = dir_, .max_bytes = max_bytes, .keep = keep});
    EXPECT_TRUE(sink.has_value());
    (*sink)->set_level(spdlog::level::info);
    return *sink;
  }

  static std::shared_ptr<spdlog::logger> logger_for(const std::string& target, std::shared_ptr<FileLogger> sink) {
    auto logger = std::make_shared<spdlog::logger>(target, std::move(sink));
    logger->set_level(spdlog::level::trace);  // the sink decides
    return logger;
  }

  fs::path live() const { return dir_ / "tolvane-core.log"; }
  fs::path rotated(int n) const { return dir_ / ("tolvane-core.log." + std::to_string(n)); }

  fs::path dir_;
};

TEST_F(CoreLogTest, LineCarriesLocalTimeWithNumericOffsetLevelTargetAndThread) {
  struct Case {
    const char* tz;
    std::string offset;
  };
  const Case cases[] = {{"UTC0", "+00:00"}, {"XST-05:30", "+05:30"}, {"XST+03", "-03:00"}};
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    fs::remove(live());
    logger_for("tolvane::lifecycle", open_sink())->info("first line\nsecond\rthird");
    const std::string content = read_file(live());
    ASSERT_GE(content.size(), 29u) << c.tz;
    EXPECT_TRUE(std::regex_match(content.substr(0, 23), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3})")))
        << content;
    EXPECT_EQ(content.substr(23, 6), c.offset) << c.tz;
    EXPECT_EQ(content.substr(29), " INFO  [tolvane::lifecycle] [thread=main] first line second third\n");
  }
}

TEST_F(CoreLogTest, LevelNamesThreadNamesAndRedaction) {
  auto sink = open_sink();
  sink->set_level(spdlog::level::debug);
  auto log = logger_for("tolvane::im::host", sink);
  log->warn("w");
  log->error("token=abc retry");
  log->debug("Authorization: Bearer xyz");
  std::thread([&] { log->info("from unnamed"); }).join();
  std::thread([&] {
    util::set_current_thread_name("hadrel-worker-1");
    log->info("from named");
  }).join();

  std::istringstream lines(read_file(live()));
  std::vector<std::string> tails;
  for (std::string line; std::getline(lines, line);) tails.push_back(line.substr(30));  // after the timestamp
  EXPECT_EQ(tails, (std::vector<std::string>{
                       "WARN  [tolvane::im::host] [thread=main] w",
                       "ERROR [tolvane::im::host] [thread=main] token=[REDACTED] retry",
                       "DEBUG [tolvane::im::host] [thread=main] Authorization: [REDACTED] [REDACTED]",
                       "INFO  [tolvane::im::host] [thread=unnamed] from unnamed",
                       "INFO  [tolvane::im::host] [thread=hadrel-worker-1] from named",
                   }));
}

TEST_F(CoreLogTest, FiltersByLevelExporterAndLibraryTargets) {
  struct Case {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
    bool written;
  };
  const Case cases[] = {
      {spdlog::level::info, "tolvane::lifecycle", "plain info", true},
      {spdlog::level::debug, "tolvane::lifecycle", "debug above the maximum", false},
      {spdlog::level::trace, "tolvane::lifecycle", "trace never", false},
      {spdlog::level::info, "curl", "curl info", false},
      {spdlog::level::warn, "curl", "curl warn", true},
      {spdlog::level::info, "httplib::server", "httplib info", false},
      {spdlog::level::err, "httplib::server", "httplib error", true},
      {spdlog::level::info, "boost::asio::epoll", "asio info", false},
      {spdlog::level::info, "curlish", "similar name info", true},
      {spdlog::level::info, "tolvane::curl", "own module info", true},
      {spdlog::level::err, "hadrel_LangFuse::sink", "exporter error", false},
      {spdlog::level::info, "tolvane::obs", "langfuse inactive reason=off", false},
      {spdlog::level::info, "tolvane::obs", "[langfuse] batch sent", false},
      {spdlog::level::info, "tolvane::obs", "via hadrel_langfuse worker", false},
      {spdlog::level::info, "tolvane::obs", "langfuse active=true", false},
      {spdlog::level::info, "tolvane::obs", "langfuse enabled", true},
  };
  auto sink = open_sink();
  for (const auto& c : cases) logger_for(c.target, sink)->log(c.level, c.message);
  const std::string content = read_file(live());
  for (const auto& c : cases) {
    EXPECT_EQ(content.find("] " + c.message + "\n") != std::string::npos, c.written) << c.target << " " << c.message;
  }
}

TEST_F(CoreLogTest, RotatesOnlyWhenTheNextLineWouldPassTheLimit) {
  // Every line of this record has the same length: fixed-width timestamp, same thread.
  const std::string message(60, 'm');
  logger_for("t", open_sink(1000))->info(message);
  const std::uint64_t line_size = fs::file_size(live());
  ASSERT_GT(line_size, 60u);

  write_file(live(), std::string(1000 - line_size, 'L'));
  for (int n = 1; n <= 4; ++n) write_file(rotated(n), "old" + std::to_string(n));
  auto log = logger_for("t", open_sink(1000));

  log->info(message);  // exactly reaches the limit: no rotation
  EXPECT_EQ(fs::file_size(live()), 1000u);
  EXPECT_EQ(read_file(rotated(1)), "old1");

  log->info(message);  // would pass it: rotate first, then write
  EXPECT_EQ(fs::file_size(live()), line_size);
  EXPECT_EQ(fs::file_size(rotated(1)), 1000u);
  EXPECT_EQ(read_file(rotated(2)), "old1");
  EXPECT_EQ(read_file(rotated(3)), "old2");
  EXPECT_EQ(read_file(rotated(4)), "old3");
  EXPECT_FALSE(fs::exists(rotated(5)));
}

TEST_F(CoreLogTest, DefaultLimitRotatesANearlyFullFile) {
  // A sparse file gives the live file its size without writing 10 MiB.
  write_file(live(), "");
  fs::resize_file(live(), 10485700);
  write_file(rotated(4), "oldest");
  logger_for("t", open_sink())->info(std::string(40, 'x'));  // a line of about 100 bytes
  EXPECT_EQ(fs::file_size(rotated(1)), 10485700u);
  EXPECT_FALSE(fs::exists(rotated(4)));
  EXPECT_LT(fs::file_size(live()), 200u);
}

TEST_F(CoreLogTest, OverLongLineIsCutOnACharacterBoundary) {
  std::string message;
  for (int i = 0; i < 40; ++i) message += "\xe4\xb8\xad";  // three bytes each
  logger_for("t", open_sink(64))->info(message);
  const std::string content = read_file(live());
  EXPECT_LE(content.size(), 64u);
  EXPECT_GE(content.size(), 62u);
  EXPECT_EQ(content.back(), '\n');
  EXPECT_TRUE(util::is_valid_utf8(content));

  // ASCII cuts at exactly max_bytes - 1 bytes plus the line feed; the next
  // record rotates the cut line away.
  logger_for("t", open_sink(64))->info(std::string(200, 'a'));
  const std::string rotated_away = read_file(rotated(1));
  EXPECT_EQ(read_file(live()).size(), 64u);
  EXPECT_EQ(read_file(live()).substr(62), "a\n");
  EXPECT_EQ(rotated_away, content);
}

TEST_F(CoreLogTest, FailedReopenLeavesTheFileClosedUntilARotationSucceeds) {
  auto log = logger_for("t", open_sink(300));
  log->info("first");
  fs::remove_all(dir_);

  testing::internal::CaptureStderr();
  log->info(std::string(260, 'a'));  // needs a rotation, whose reopen fails
  log->info("small");                // fits, but there is no file
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors,
            "[tolvane] 写入日志失败: No such file or directory (os error 2)\n"
            "[tolvane] 写入日志失败: log file is not open\n");

  fs::create_directories(dir_);
  testing::internal::CaptureStderr();
  log->info(std::string(260, 'b'));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(read_file(live()).find("] bbbb"), std::string::npos);
}

// Installs the process-wide logger, so the failing start and the working one
// share one test: the first successful install is final.
TEST_F(CoreLogTest, InitLoggingFailsOnAPlainFileAndInstallsOnceItIsGone) {
  const fs::path data = fs::canonical(dir_) / "data";
  fs::create_directories(data);
  write_file(data / "logs", "not a directory");
  ScopedEnv data_env("HADREL_DATA_DIR", data.c_str());
  ScopedEnv user_env("HADREL_USER_DIR", nullptr);

  testing::internal::CaptureStderr();
  const auto failed = init_logging("stdio");
  const std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "File exists (os error 17)");
  EXPECT_EQ(errors, "[tolvane] ensure data dirs failed: create directory " + (data / "logs").string() +
                        ": File exists (os error 17) [stage=prepareDirectories rootKind=programData "
                        "operation=createDirectory osCode=Some(17)]\n");

  fs::remove(data / "logs");
  ASSERT_TRUE(init_logging("stdio").has_value());
  const fs::path log_file = data / "logs" / "tolvane-core.log";
  util::logger("tolvane::test")->info("after install");
  log_panic("token=abc", "src/x.cpp:3:9");
  std::string content = read_file(log_file);
  EXPECT_NE(content.find("INFO  [tolvane::lifecycle] [thread=main] application starting version=0.2.17 data_dir=" +
                         data.string() + " log_dir=" + (data / "logs").string() + " host=stdio\n"),
            std::string::npos)
      << content;
  EXPECT_NE(content.find("[tolvane::lifecycle] [thread=main] startup paths db=" +
                         (data / "db" / "hadrel.sqlite").string() + " workspace=" + (data / "workspace").string() +
                         " artifacts=" + (data / "artifacts").string() + "\n"),
            std::string::npos);
  EXPECT_NE(content.find("INFO  [tolvane::test] [thread=main] after install\n"), std::string::npos);
  EXPECT_NE(content.find("ERROR [tolvane::panic] [thread=main] panic thread=main location=src/x.cpp:3:9 "
                         "payload=token=[REDACTED]\n"),
            std::string::npos);

  // An exception escaping a thread ends the process through the terminate hook.
  EXPECT_DEATH(std::thread([] { throw std::runtime_error("boom password=hunter2"); }).join(), "");
  content = read_file(log_file);
  EXPECT_NE(content.find("ERROR [tolvane::panic] [thread=unnamed] panic thread=unnamed location=unknown:0:0 "
                         "payload=boom password=[REDACTED]\n"),
            std::string::npos)
      << content;

  // A second start keeps the installed file; a directory it cannot prepare
  // is reported on standard error and in the log, and start-up goes on.
  fs::create_directories(dir_ / "user");
  write_file(dir_ / "user" / "artifacts", "in the way");
  ScopedEnv user_dir("HADREL_USER_DIR", (dir_ / "user").c_str());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(init_logging("stdio").has_value());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[tolvane] ensure data dirs failed: create directory "),
            std::string::npos);
  const std::string after = read_file(log_file);
  EXPECT_EQ(after.substr(0, content.size()), content);
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), std::count(content.begin(), content.end(), '\n') + 3);
  EXPECT_NE(after.find("ERROR [tolvane::lifecycle] [thread=main] startup directory preparation failed "
                       "error=create directory " +
                       (fs::canonical(dir_) / "user" / "artifacts").string() +
                       ": File exists (os error 17) [stage=prepareDirectories rootKind=userFiles"),
            std::string::npos)
      << after;

  util::set_log_sinks({}, spdlog::level::off);
}

}  // namespace core_log_test
}  // namespace hadrel::app
