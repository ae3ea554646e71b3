#include <hadrel_agent_runtime/reply_cell.hpp>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace hadrel::agent_runtime {
namespace reply_cell_test {

TEST(ReplyCell, AWaitingReceiverWakesWithTheValue) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_reply_cell<std::string>();
  auto got = boost::asio::co_spawn(io, receiver.receive(), boost::asio::use_future);
  boost::asio::post(io, [&sender] { EXPECT_FALSE(sender.send("yes")); });
  io.run();
  EXPECT_EQ(got.get(), "yes");
}

TEST(ReplyCell, ADroppedSenderEndsTheWaitWithNothing) {
  boost::asio::io_context io;
  auto cell = make_reply_cell<std::string>();
  auto got = boost::asio::co_spawn(io, cell.second.receive(), boost::asio::use_future);
  boost::asio::post(io, [&cell] { auto gone = std::move(cell.first); });
  io.run();
  EXPECT_EQ(got.get(), std::nullopt);
  EXPECT_TRUE(cell.second.sender_gone());
}

TEST(ReplyCell, HoldsOneValueAndHandsItBackWhenNobodyListens) {
  auto [sender, receiver] = make_reply_cell<std::string>();
  EXPECT_FALSE(sender.send("first"));
  EXPECT_EQ(sender.send("second"), "second");
  EXPECT_EQ(receiver.try_take(), "first");
  EXPECT_FALSE(receiver.try_take());

  auto cell = make_reply_cell<std::string>();
  { auto gone = std::move(cell.second); }
  EXPECT_TRUE(cell.first.is_closed());
  EXPECT_EQ(cell.first.send("late"), "late");
}

}  // namespace reply_cell_test
}  // namespace hadrel::agent_runtime
