#include <hadrel_util/broadcast.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace hadrel::util {
namespace {

// The ring fills item by item and then wraps; a reader that keeps up sees every
// item in order, one that falls behind is told how many it lost.
TEST(Broadcast, DeliversInOrderAcrossTheWrapAndCountsWhatALaggingReaderLost) {
  boost::asio::io_context io;
  Broadcast<int> bus(4);
  auto steady = bus.subscribe(io.get_executor());
  auto lagging = bus.subscribe(io.get_executor());

  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(bus.send(i), 2u);
    auto item = steady.try_recv();
    ASSERT_TRUE(item && std::holds_alternative<int>(*item));
    EXPECT_EQ(std::get<int>(*item), i);
  }
  EXPECT_FALSE(steady.try_recv().has_value());

  auto lag = lagging.try_recv();
  ASSERT_TRUE(lag && std::holds_alternative<BroadcastLagged>(*lag));
  EXPECT_EQ(std::get<BroadcastLagged>(*lag).lost, 6u);
  for (int expected = 6; expected < 10; ++expected) {
    auto item = lagging.try_recv();
    ASSERT_TRUE(item && std::holds_alternative<int>(*item));
    EXPECT_EQ(std::get<int>(*item), expected);
  }

  bus.close();
  auto closed = steady.try_recv();
  EXPECT_TRUE(closed && std::holds_alternative<BroadcastClosed>(*closed));
}

}  // namespace
}  // namespace hadrel::util
