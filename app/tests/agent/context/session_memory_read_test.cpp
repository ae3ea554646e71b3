#include <hadrel_lib/agent/context/session_memory_read.hpp>
#include <hadrel_lib/tools/fs/session_memory_files.hpp>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <gtest/gtest.h>

#include <hadrel_agent_runtime/checkpoint/checkpoint_file.hpp>
#include <hadrel_util/siphash.hpp>
#include <hadrel_util/runtime.hpp>

namespace hadrel::app::agent_context {
namespace {

using tools_fs::MemoryEntryAbsent;
using tools_fs::MemoryEntryUnreadable;
using tools_fs::SessionMemoryEntry;

class SessionMemoryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() /
            ("sessmem-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(base_ / "sessions" / "s1");
  }
  void TearDown() override { std::filesystem::remove_all(base_); }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(base_ / "sessions" / "s1" / name, std::ios::binary) << bytes;
  }
  tools_fs::SessionMemory read(bool wanted = true) { return tools_fs::read_session_memory_blocking(base_, "s1", wanted); }
  static const SessionMemoryEntry& entry(const tools_fs::SessionMemory& m, std::size_t i) { return m[i].second; }

  std::filesystem::path base_;
};

// A checkpoint that passes the usability check: eight filled sections.
std::string usable_checkpoint() {
  std::string text = "# 会话检查点\n";
  const auto& headings = agent_runtime::checkpoint_heading_lines();
  for (std::size_t i = 0; i < 8; ++i) text += headings[i] + "\n本节记录了足够长的实际工作内容，用来通过可用性检查。\n";
  return text;
}

TEST_F(SessionMemoryFiles, EntriesComeInTheirOrderAndNothingIsAbsent) {
  const auto memory = read();
  EXPECT_EQ(memory[0].first, "checkpoint");
  EXPECT_EQ(memory[1].first, "notes");
  EXPECT_EQ(memory[2].first, "checkpoint-usable");
  EXPECT_EQ(entry(memory, 0), SessionMemoryEntry(MemoryEntryAbsent{}));
  EXPECT_EQ(entry(memory, 1), SessionMemoryEntry(MemoryEntryAbsent{}));
  EXPECT_EQ(entry(memory, 2), SessionMemoryEntry(false));
}

TEST_F(SessionMemoryFiles, CheckpointFallbackAndUsability) {
  struct Case {
    std::string what;
    std::optional<std::string> checkpoint;
    std::optional<std::string> fallback;
    bool wanted;
    SessionMemoryEntry want_checkpoint;
    SessionMemoryEntry want_usable;
  };
  const std::string usable = usable_checkpoint();
  const std::vector<Case> cases = {
      {"usable checkpoint", usable, "fallback", true, usable, true},
      {"short checkpoint", "short", std::nullopt, true, std::string("short"), false},
      {"missing: the fallback, never usable", std::nullopt, usable, true, usable, false},
      {"blank counts as missing", " \n\t\n", "fb", true, std::string("fb"), false},
      {"invalid UTF-8: unreadable, no fallback", "bad\xff", "fb", true, MemoryEntryUnreadable{}, MemoryEntryUnreadable{}},
      {"switch off reads no checkpoint", usable, "fb", false, MemoryEntryAbsent{}, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(base_ / "sessions" / "s1");
    std::filesystem::create_directories(base_ / "sessions" / "s1");
    if (c.checkpoint) write("checkpoint.md", *c.checkpoint);
    if (c.fallback) write("checkpoint-fallback.md", *c.fallback);
    const auto memory = read(c.wanted);
    EXPECT_EQ(entry(memory, 0), c.want_checkpoint) << c.what;
    EXPECT_EQ(entry(memory, 2), c.want_usable) << c.what;
  }
}

TEST_F(SessionMemoryFiles, CheckpointIsPreparedForTheModel) {
  const std::string body = usable_checkpoint();
  agent_runtime::CheckpointCoverage coverage{std::string("m1"), std::nullopt, 0, util::default_hash_str(body)};
  write("checkpoint.md", body + agent_runtime::checkpoint_coverage_marker(coverage));
  EXPECT_EQ(entry(read(), 0), SessionMemoryEntry(body));

  const std::string long_text = std::string(5999, 'a') + "中文";
  write("checkpoint.md", long_text);
  EXPECT_EQ(entry(read(), 0),
            SessionMemoryEntry(std::string(5999, 'a') + "中" + std::string(agent_runtime::kCheckpointContextCut)));
  write("checkpoint.md", std::string(5999, 'a') + "中");
  EXPECT_EQ(entry(read(), 0), SessionMemoryEntry(std::string(5999, 'a') + "中"));
}

TEST_F(SessionMemoryFiles, OnlyTheNewestNotesAreKept) {
  write("notes.md", std::string(2399, 'n') + "末");
  EXPECT_EQ(entry(read(), 1), SessionMemoryEntry(std::string(2399, 'n') + "末"));
  write("notes.md", "首" + std::string(2399, 'n') + "末");
  EXPECT_EQ(entry(read(), 1), SessionMemoryEntry("…（较早笔记已省略）\n" + std::string(2399, 'n') + "末"));
  write("notes.md", "  \n ");
  EXPECT_EQ(entry(read(), 1), SessionMemoryEntry(MemoryEntryAbsent{}));
  // Notes are read with the checkpoint switch off all the same.
  write("notes.md", "note");
  EXPECT_EQ(entry(read(false), 1), SessionMemoryEntry(std::string("note")));
}

TEST_F(SessionMemoryFiles, ADirectoryIsUnreadable) {
  std::filesystem::create_directories(base_ / "sessions" / "s1" / "notes.md");
  EXPECT_EQ(entry(read(), 1), SessionMemoryEntry(MemoryEntryUnreadable{}));
}

class SessionMemoryRead : public SessionMemoryFiles {
 protected:
  template <class T>
  T on_runtime(boost::asio::awaitable<T> work) {
    util::RuntimeOptions options;
    options.worker_threads = 1;
    options.blocking_threads = 1;
    auto runtime = std::move(*util::Runtime::create(options));
    return runtime->block_on(std::move(work));
  }
};

TEST_F(SessionMemoryRead, ReadsOnTheBlockingPool) {
  write("notes.md", "note");
  auto read = on_runtime(read_session_memory({base_, "s1", true}));
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[1].second, SessionMemoryEntry(std::string("note")));
}

TEST_F(SessionMemoryRead, WithoutARuntimeNothingStarts) {
  bool started = false;
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io,
                                    read_session_memory({base_, "s1", true},
                                                        [&started](const SessionMemoryRequest&) {
                                                          started = true;
                                                          return tools_fs::SessionMemory{};
                                                        }),
                                    boost::asio::use_future);
  io.run();
  auto read = done.get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), kSessionMemoryRuntimeUnavailable);
  EXPECT_FALSE(started);
}

TEST_F(SessionMemoryRead, AReaderThatThrowsFailsTheRead) {
  auto read = on_runtime(read_session_memory({base_, "s1", true}, [](const SessionMemoryRequest&) -> tools_fs::SessionMemory {
    throw std::runtime_error("boom");
  }));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), kSessionMemoryReadFailed);
}

TEST(SessionMemoryFacts, EntriesBecomeFacts) {
  tools_fs::SessionMemory memory{{{"checkpoint", std::string("cp")},
                                  {"notes", MemoryEntryUnreadable{}},
                                  {"checkpoint-usable", true}}};
  const auto facts = session_memory_facts(memory);
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(facts[0], (agent_core::ContextFact{"checkpoint", agent_core::FactState::known, "cp"}));
  EXPECT_EQ(facts[1].state, agent_core::FactState::unknown);
  EXPECT_EQ(facts[2], (agent_core::ContextFact{"checkpoint-usable", agent_core::FactState::known, true}));
  memory[0].second = MemoryEntryAbsent{};
  EXPECT_EQ(session_memory_facts(memory)[0].state, agent_core::FactState::absent);
}

}  // namespace
}  // namespace hadrel::app::agent_context
