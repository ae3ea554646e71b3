#include <hadrel_lib/agent/context/run_memory_context.hpp>
#include <hadrel_util/log.hpp>

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace hadrel::app::agent_context {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return done.get();
}

// A memory port that answers as scripted, or never (until cancelled).
class ScriptedPort final : public MemoryContextPort {
 public:
  std::optional<std::expected<bool, std::string>> permission;        // none: hangs
  std::optional<std::expected<std::string, std::string>> injection;  // none: hangs
  std::optional<MemoryInjectionRequest> asked;

  asio::awaitable<std::expected<bool, std::string>> may_read_memory(std::string) override {
    if (!permission) co_await hang();
    co_return *permission;
  }
  asio::awaitable<std::expected<std::string, std::string>> memory_injection(MemoryInjectionRequest r) override {
    asked = r;
    if (!injection) co_await hang();
    co_return *injection;
  }

 private:
  static asio::awaitable<void> hang() {
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    co_await forever.async_wait(asio::use_awaitable);
  }
};

class RunMemoryContext : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("runmem-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    util::set_log_sinks({log_}, spdlog::level::trace);
  }
  void TearDown() override {
    util::set_log_sinks({}, spdlog::level::off);
    std::filesystem::remove_all(dir_);
  }
  void write_user_md(const std::string& bytes) { std::ofstream(dir_ / "USER.md", std::ios::binary) << bytes; }
  std::optional<std::string> user_context(std::shared_ptr<MemoryContextPort> port = nullptr, bool host = false) {
    return run(load_legacy_user_context({dir_, host}, "s1", "r1", std::move(port), 5ms));
  }
  std::optional<std::string> injection(std::shared_ptr<MemoryContextPort> port, std::optional<std::string> fallback,
                                       bool host = false) {
    return run(load_memory_injection(std::move(port), {"s1", "r1", "goal", "global"}, std::move(fallback), host, 5ms));
  }
  bool warned() const {
    for (const auto& line : log_->last_formatted()) {
      if (line.find("run_id=r1 memory injection unavailable; continuing without memory") != std::string::npos) return true;
    }
    return false;
  }

  std::filesystem::path dir_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_;
};

TEST_F(RunMemoryContext, UserMdAtTheLimitIsWholeAndLongerIsCutAndMarked) {
  write_user_md(std::string(32768, 'a'));
  EXPECT_EQ(user_context(), std::string(32768, 'a'));

  write_user_md(std::string(40000, 'b'));
  auto cut = user_context();
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::string(32748, 'b') + "\n[USER.md truncated]");
  EXPECT_EQ(cut->size(), 32768u);
}

TEST_F(RunMemoryContext, UserMdCutInsideACharacterKeepsOnlyWholeCharacters) {
  // "中" is three bytes; placed at 32,747 its bytes straddle the cut at 32,748.
  write_user_md(std::string(32747, 'a') + "中" + std::string(100, 'z'));
  EXPECT_EQ(user_context(), std::string(32747, 'a') + "\n[USER.md truncated]");
}

TEST_F(RunMemoryContext, InvalidOrMissingUserMdGivesNothing) {
  EXPECT_EQ(user_context(), std::nullopt);
  write_user_md("ok\xff");
  EXPECT_EQ(user_context(), std::nullopt);
  write_user_md("\xff" + std::string(40000, 'a'));
  EXPECT_EQ(user_context(), std::nullopt);
}

TEST_F(RunMemoryContext, UserMdFollowsThePortsReadPermission) {
  write_user_md("profile");
  struct Case {
    std::optional<std::expected<bool, std::string>> permission;
    std::optional<std::string> want;
  };
  const Case cases[] = {{true, "profile"},
                        {false, std::nullopt},
                        {std::unexpected(std::string("down")), std::nullopt},
                        {std::nullopt, std::nullopt}};  // time-out
  for (const auto& c : cases) {
    auto port = std::make_shared<ScriptedPort>();
    port->permission = c.permission;
    EXPECT_EQ(user_context(port), c.want);
  }
  // A port is asked even when the memory host is installed.
  auto port = std::make_shared<ScriptedPort>();
  port->permission = true;
  EXPECT_EQ(user_context(port, true), "profile");
}

TEST_F(RunMemoryContext, NoPortAndAnInstalledHostGiveNoUserContextAndNoInjection) {
  write_user_md("profile");
  EXPECT_EQ(user_context(nullptr, true), std::nullopt);
  EXPECT_EQ(injection(nullptr, "excerpt", true), std::nullopt);
  EXPECT_EQ(injection(nullptr, "excerpt", false), "excerpt");
  EXPECT_EQ(injection(nullptr, std::nullopt, false), std::nullopt);
}

TEST(MemoryMdExcerpt, KeepsShortTextsAndCutsLongOnesIntoHeadNoteAndTail) {
  EXPECT_EQ(memory_md_excerpt("  \n "), "");
  const std::string exact(4000, 'x');
  EXPECT_EQ(memory_md_excerpt("\n " + exact + " \n"), exact);

  // 4,001 characters, some of them multi-byte, so counts are in characters.
  std::string text;
  for (int i = 0; i < 4001; ++i) text += (i % 2 ? "字" : "a");
  const std::string got = memory_md_excerpt(text);
  const std::string note = "\n\n…（MEMORY.md 已截断，全文约 4001 字；需要细节请用 memory_search / memory_get）…\n\n";
  const auto at = got.find(note);
  ASSERT_NE(at, std::string::npos);
  std::string head;
  for (int i = 0; i < 2400; ++i) head += (i % 2 ? "字" : "a");
  std::string tail;
  for (int i = 4001 - 1520; i < 4001; ++i) tail += (i % 2 ? "字" : "a");
  EXPECT_EQ(got, head + note + tail);
}

TEST_F(RunMemoryContext, InjectionIsAcceptedOnlyWhenWrapped) {
  struct Case {
    std::optional<std::expected<std::string, std::string>> answer;  // none: time-out
    std::optional<std::string> want;
    bool warns;
  };
  const Case cases[] = {
      {"  <memory-context scope=\"global\">rules</memory-context>\n", "<memory-context scope=\"global\">rules</memory-context>",
       false},
      {" \n ", std::nullopt, false},
      {"<memory-context>unclosed", std::nullopt, true},
      {std::unexpected(std::string("engine down")), std::nullopt, true},
      {std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    util::set_log_sinks({}, spdlog::level::off);
    log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    util::set_log_sinks({log_}, spdlog::level::trace);
    auto port = std::make_shared<ScriptedPort>();
    port->injection = c.answer;
    // The port's answer wins over the fallback, whatever it is.
    EXPECT_EQ(injection(port, "excerpt"), c.want);
    EXPECT_EQ(warned(), c.warns);
    ASSERT_TRUE(port->asked);
    EXPECT_EQ(port->asked->goal, "goal");
  }
}

TEST_F(RunMemoryContext, GatheringReadsTheLegacyFilesUnlessTheHostOrTheSwitchSaysNo) {
  write_user_md("profile");
  std::ofstream(dir_ / "MEMORY.md", std::ios::binary) << "  remembered  \n";
  struct Case {
    std::string what;
    bool host;
    bool files_disabled;
    std::optional<std::string> user;
    std::optional<std::string> memory;
  };
  const std::vector<Case> cases = {
      {"no port, no host: both files", false, false, "profile", "remembered"},
      {"memory files off: USER.md only", false, true, "profile", std::nullopt},
      {"installed host: neither", true, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    RunMemoryInput input{{dir_, c.host}, c.files_disabled, {"s1", "r1", "goal", "global"}, nullptr, 5ms};
    const RunMemoryTexts texts = run(gather_run_memory_context(input));
    EXPECT_EQ(texts.user_context, c.user) << c.what;
    EXPECT_EQ(texts.memory_context, c.memory) << c.what;
  }
  // A blank MEMORY.md adds no memory section.
  std::ofstream(dir_ / "MEMORY.md", std::ios::binary) << " \n";
  EXPECT_EQ(run(gather_run_memory_context({{dir_, false}, false, {"s1", "r1", "goal", "global"}, nullptr, 5ms}))
                .memory_context,
            std::nullopt);
}

TEST_F(RunMemoryContext, GatheringAsksThePortWithTheRunsScope) {
  std::ofstream(dir_ / "MEMORY.md", std::ios::binary) << "fallback";
  auto port = std::make_shared<ScriptedPort>();
  port->permission = false;
  port->injection = std::string("<memory-context>rules</memory-context>");
  write_user_md("profile");
  const RunMemoryTexts texts =
      run(gather_run_memory_context({{dir_, false}, false, {"s1", "r1", "goal", "project:p1"}, port, 5ms}));
  EXPECT_EQ(texts.user_context, std::nullopt);  // the port said no
  EXPECT_EQ(texts.memory_context, "<memory-context>rules</memory-context>");
  ASSERT_TRUE(port->asked);
  EXPECT_EQ(port->asked->memory_scope, "project:p1");
}

}  // namespace
}  // namespace hadrel::app::agent_context
