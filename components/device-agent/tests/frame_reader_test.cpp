#include <device_agent/frame_reader.hpp>

#include <string>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace hadrel::device_agent {
namespace {

// Feeds `input` through a pipe and collects what the reader reports until end of input.
std::vector<FrameEvent> read_all(const std::string& input, std::size_t max_frame) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < input.size()) {
      const auto n = ::write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  FrameReader reader(fds[0], max_frame);
  std::vector<FrameEvent> events;
  for (;;) {
    events.push_back(reader.next());
    if (std::holds_alternative<InputEof>(events.back())) break;
  }
  writer.join();
  ::close(fds[0]);
  return events;
}

std::string describe(const FrameEvent& e) {
  if (auto* f = std::get_if<InputFrame>(&e)) return "frame:" + f->text;
  if (std::holds_alternative<FrameOversized>(e)) return "oversized";
  if (std::holds_alternative<FrameInvalidUtf8>(e)) return "utf8";
  if (std::holds_alternative<InputEof>(e)) return "eof";
  return "error";
}

std::vector<std::string> describe_all(const std::vector<FrameEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

TEST(FrameReader, CutsLinesKeepsCarriageReturnAndReportsTheUnterminatedTail) {
  EXPECT_EQ(describe_all(read_all("a\r\n\nb\nlast", 16)),
            (std::vector<std::string>{"frame:a\r", "frame:", "frame:b", "frame:last", "eof"}));
}

TEST(FrameReader, FrameAtTheLimitPassesAndOneByteMoreIsOversized) {
  const std::string at_limit(16, 'x');
  const std::string over(17, 'y');
  EXPECT_EQ(describe_all(read_all(at_limit + "\n" + over + "\nok\n", 16)),
            (std::vector<std::string>{"frame:" + at_limit, "oversized", "frame:ok", "eof"}));
}

TEST(FrameReader, OversizedFrameSpanningManyBufferRefillsIsDroppedWhole) {
  const std::string huge(100000, 'z');
  EXPECT_EQ(describe_all(read_all(huge + "\nnext\n" + huge, 1024)),
            (std::vector<std::string>{"oversized", "frame:next", "oversized", "eof"}));
}

TEST(FrameReader, InvalidUtf8IsReportedPerFrame) {
  EXPECT_EQ(describe_all(read_all("\xff\xfe\n{}\n", 16)),
            (std::vector<std::string>{"utf8", "frame:{}", "eof"}));
}

TEST(FrameReader, EmptyInputIsEndOfInputAtOnce) {
  EXPECT_EQ(describe_all(read_all("", 16)), (std::vector<std::string>{"eof"}));
}

// The two ends of a pipe (or stream socket pair), closed at the end of the test.
struct Channel {
  int fds[2] = {-1, -1};
  explicit Channel(bool socket = false) {
    EXPECT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds), 0);
  }
  ~Channel() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void put(std::string_view text) const {
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_writer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

std::string try_describe(FrameReader& reader) {
  auto event = reader.try_next();
  return event ? describe(*event) : "nothing";
}

TEST(FrameReader, TryNextReportsNothingWithoutBlockingAndKeepsThePartialFrame) {
  using Call = FrameReader::ReadCall;
  // A non-blocking pipe; a socket and a pipe that stay blocking for their
  // other holders, where only the reads (or the looks before them) do not wait.
  for (const Call call : {Call::read, Call::recv_dontwait, Call::read_when_ready}) {
    const bool socket = call == Call::recv_dontwait;
    Channel channel(socket);
    if (call == Call::read) {
      ASSERT_EQ(::fcntl(channel.fds[0], F_SETFL, O_NONBLOCK), 0);
    }
    FrameReader reader(channel.fds[0], 16, call);
    const auto mode = static_cast<int>(call);
    EXPECT_EQ(try_describe(reader), "nothing") << mode;
    channel.put("a\nb");
    EXPECT_EQ(try_describe(reader), "frame:a") << mode;
    EXPECT_EQ(try_describe(reader), "nothing") << mode;
    channel.put("c\n");
    EXPECT_EQ(try_describe(reader), "frame:bc") << mode;
    channel.close_writer();
    EXPECT_EQ(try_describe(reader), "eof") << mode;
    EXPECT_EQ(try_describe(reader), "eof") << mode;
  }
}

TEST(FrameReader, AShortReadCountsAsDrainedOnceWhenAskedTo) {
  Channel channel;
  ASSERT_EQ(::fcntl(channel.fds[0], F_SETFL, O_NONBLOCK), 0);
  FrameReader reader(channel.fds[0], 16, FrameReader::ReadCall::read, true);
  channel.put("x\n");
  EXPECT_EQ(try_describe(reader), "frame:x");
  channel.put("y\n");
  // The caller would now wait for readiness, which the waiting frame gives at once.
  EXPECT_EQ(try_describe(reader), "nothing");
  EXPECT_EQ(try_describe(reader), "frame:y");
}

TEST(FrameReader, NextWaitsOnANonBlockingDescriptorInsteadOfFailing) {
  Channel channel;
  ASSERT_EQ(::fcntl(channel.fds[0], F_SETFL, O_NONBLOCK), 0);
  FrameReader reader(channel.fds[0], 16);
  std::thread writer([&] { channel.put("late\n"); });
  EXPECT_EQ(describe(reader.next()), "frame:late");
  writer.join();
}

}  // namespace
}  // namespace hadrel::device_agent
