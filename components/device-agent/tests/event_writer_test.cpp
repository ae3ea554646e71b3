#include <device_agent/event_writer.hpp>

#include <device_agent/rpc_envelope.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace hadrel::device_agent {
namespace {

std::shared_ptr<const std::string> text(std::string json) {
  return std::make_shared<const std::string>(std::move(json));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

class EventWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // Publishes `events` before the writer runs, then stops it and returns what it wrote.
  std::vector<std::string> write_events(std::vector<HostAgentEvent> events) {
    boost::asio::io_context io;
    HostEventBus bus(kHostEventCapacity);
    auto rx = bus.subscribe(io.get_executor());
    for (auto& e : events) bus.send(std::move(e));
    auto stop = std::make_shared<WriterStopSignal>();
    stop->stopped = true;  // queued events must still be written
    OutputWriter writer(fds_[1]);
    StdioExitSignal exit_signal;
    auto fut = boost::asio::co_spawn(io, run_stdio_event_writer(std::move(rx), stop, writer, exit_signal),
                                     boost::asio::use_future);
    io.run();
    fut.get();
    std::string out;
    char buf[65536];
    for (;;) {
      const auto n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return lines_of(out);
  }

  int fds_[2];
};

TEST_F(EventWriterTest, RunAndProductEventsBecomeTheirNotifications) {
  auto lines = write_events({
      RunEventItem{"r1", text(R"({"type":"run_started"})"), std::nullopt, std::nullopt, std::nullopt},
      RunEventItem{"r1", text(R"({"type":"message_final"})"), 7, 3, 1},
      ProductEventItem{"provision-event", nlohmann::json{{"b", 1}, {"a", 2}}},
  });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","method":"event.agent","params":{"payload":{"type":"run_started"},"runId":"r1","type":"run_event"}})");
  EXPECT_EQ(lines[1],
            R"({"jsonrpc":"2.0","method":"event.agent","params":{"generation":1,"journalId":7,"payload":{"type":"message_final"},"runId":"r1","stateVersion":3,"type":"run_event"}})");
  EXPECT_EQ(lines[2],
            R"({"jsonrpc":"2.0","method":"event.product","params":{"name":"provision-event","payload":{"a":2,"b":1},"type":"product"}})");
}

TEST_F(EventWriterTest, FallingBehindReportsTheLossThenTheNewestEventsInOrder) {
  std::vector<HostAgentEvent> events;
  for (int i = 0; i < 1100; ++i) events.emplace_back(ProductEventItem{"n", nlohmann::json(i)});
  auto lines = write_events(std::move(events));
  ASSERT_EQ(lines.size(), 1025u);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","method":"event.product","params":{"name":"events-lagged","payload":{"lost":76},"type":"product"}})");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["params"]["payload"], 76);
  EXPECT_EQ(nlohmann::json::parse(lines[1024])["params"]["payload"], 1099);
}

// The run event's params are written around its payload text in name order,
// each position member only when the item has it.
TEST(HostEventEncoding, RunEventParamsAreInNameOrderAroundThePayload) {
  const std::string payload =
      nlohmann::json{{"delta", "\x1f \"x\""}, {"runId", "r\xc3\xa9"}, {"type", "message_delta"}}.dump();
  struct Case {
    const char* name;
    std::optional<std::int64_t> journal_id, state_version, generation;
  };
  const Case cases[] = {
      {"no position", std::nullopt, std::nullopt, std::nullopt},
      {"all of it", 9223372036854775807, -1, 0},
      {"journal id only", 5, std::nullopt, std::nullopt},
      {"state version only", std::nullopt, 12, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunEventItem item{"r\xc3\xa9 \"1\"", text(payload), c.journal_id, c.state_version, c.generation};
    nlohmann::json params{{"type", "run_event"}, {"runId", item.run_id}, {"payload", nlohmann::json::parse(payload)}};
    if (c.journal_id) params["journalId"] = *c.journal_id;
    if (c.state_version) params["stateVersion"] = *c.state_version;
    if (c.generation) params["generation"] = *c.generation;
    std::string expected;
    ASSERT_TRUE(encode_rpc_notification("event.agent", params, expected));
    std::string out = "kept";
    ASSERT_TRUE(encode_host_event(item, out));
    EXPECT_EQ(out, "kept" + expected);
  }
}

TEST(HostEventEncoding, ARunIdThatIsNotUtf8CannotBeEncodedAndLeavesTheOutputAlone) {
  std::string out = "kept";
  EXPECT_FALSE(encode_host_event(RunEventItem{"r\xff", text("{}"), 1, 2, 3}, out));
  EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace hadrel::device_agent
