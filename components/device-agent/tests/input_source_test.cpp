#include "../src/input_source.hpp"

#include <chrono>
#include <future>
#include <string>
#include <variant>

#include <unistd.h>

#include <gtest/gtest.h>

namespace hadrel::device_agent {
namespace {

using namespace std::chrono_literals;

class InputPipe {
 public:
  InputPipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~InputPipe() {
    for (int fd : fds_) ::close(fd);
  }
  int read_end() const { return fds_[0]; }
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string frame_text(const std::optional<FrameEvent>& event) {
  if (!event) return "<none>";
  if (const auto* frame = std::get_if<InputFrame>(&*event)) return frame->text;
  return "<other>";
}

// A frame written while the reader waits ends the wait and is read whole.
TEST(InputSource, AWaitEndsWhenInputArrives) {
  InputPipe pipe;
  InputSource input(pipe.read_end());
  EXPECT_EQ(input.try_next(), std::nullopt);
  auto waited = std::async(std::launch::async, [&] { input.wait(); });
  pipe.write("{\"a\":1}\n");
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(frame_text(input.try_next()), "{\"a\":1}");
}

// wake() ends a wait already in progress and one not started yet, and the
// input is not read after it (what its writer sends next is not reported,
// and its descriptor's end is not taken for the input's end).
TEST(InputSource, WakeEndsCurrentAndLaterWaitsForGood) {
  InputPipe pipe;
  InputSource input(pipe.read_end());
  auto waited = std::async(std::launch::async, [&] { input.wait(); });
  // Give the waiting thread no time guarantee: wake() must work whether it
  // already sits in the read or has not reached it yet.
  input.wake();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  pipe.write("{\"late\":true}\n");
  input.wait();  // returns at once
  EXPECT_EQ(input.try_next(), std::nullopt);
  EXPECT_EQ(input.try_next(), std::nullopt);
}

}  // namespace
}  // namespace hadrel::device_agent
