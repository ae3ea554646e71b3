#include <hadrel_util/cancellation_token.hpp>
#include <hadrel_util/runtime.hpp>

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

namespace hadrel::util {
namespace {

std::unique_ptr<Runtime> token_test_runtime() {
  RuntimeOptions options;
  options.worker_threads = 2;
  options.blocking_threads = 1;
  return std::move(*Runtime::create(std::move(options)));
}

boost::asio::awaitable<void> await_token(CancellationToken token) { co_await token.cancelled(); }

// True when the token wait lost to a short timer (and was cancelled by it).
boost::asio::awaitable<bool> timer_wins(CancellationToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
  const auto first = co_await (token.cancelled() || timer.async_wait(boost::asio::use_awaitable));
  co_return first.index() == 1;
}

TEST(CancellationToken, ChildrenFollowTheirParentOnly) {
  CancellationToken root;
  const auto child = root.child_token();
  const auto grandchild = child.child_token();
  const auto sibling = root.child_token();

  sibling.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  const CancellationToken copy = root;
  copy.cancel();
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(root.child_token().is_cancelled());
}

TEST(CancellationToken, WaitEndsWhenCancelledFromAnotherThread) {
  auto rt = token_test_runtime();
  CancellationToken root;
  const CancellationToken child = root.child_token();
  std::thread canceller([root] { root.cancel(); });
  rt->block_on(await_token(child));  // returns only once the other thread cancelled
  canceller.join();
  EXPECT_TRUE(child.is_cancelled());
  rt->block_on(await_token(root));  // already cancelled: returns at once
  EXPECT_TRUE(root.is_cancelled());
}

TEST(CancellationToken, WaitIsCancellable) {
  auto rt = token_test_runtime();
  CancellationToken token;
  EXPECT_TRUE(rt->block_on(timer_wins(token)));

  auto strand = boost::asio::make_strand(rt->executor());
  boost::asio::cancellation_signal signal;
  auto waited = boost::asio::co_spawn(strand, await_token(token),
                                      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  boost::asio::post(strand, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  try {
    waited.get();
    ADD_FAILURE() << "the wait should have been aborted";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  EXPECT_FALSE(token.is_cancelled());
}

// A wait that ended leaves nothing of the context it ran on inside the token,
// so the token may outlive that context (and still be waited on elsewhere).
TEST(CancellationToken, OutlivesTheContextsItWasWaitedOn) {
  CancellationToken token;
  {
    boost::asio::io_context io;
    auto lost = boost::asio::co_spawn(io, timer_wins(token), boost::asio::use_future);
    io.run();
    EXPECT_TRUE(lost.get());
  }
  boost::asio::io_context other;
  auto waited = boost::asio::co_spawn(other, await_token(token), boost::asio::use_future);
  other.poll();
  token.cancel();
  other.run();
  waited.get();
  EXPECT_TRUE(token.is_cancelled());
}

}  // namespace
}  // namespace hadrel::util
