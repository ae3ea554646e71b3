#include <hadrel_util/cancellation_token.hpp>
#include <hadrel_util/cancel_race.hpp>
#include <hadrel_util/runtime.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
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


TEST(CancellationToken, WaitOrAbortedEndsWithoutAnException) {
  CancellationToken token;
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  auto aborted = boost::asio::co_spawn(io, token.cancelled_or_aborted(),
                                       boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  io.poll();
  signal.emit(boost::asio::cancellation_type::terminal);
  io.run();
  EXPECT_FALSE(aborted.get());

  io.restart();
  auto fired = boost::asio::co_spawn(io, token.cancelled_or_aborted(), boost::asio::use_future);
  io.poll();
  token.cancel();
  io.run();
  EXPECT_TRUE(fired.get());
}

// Work for the races below: 7 after `delay`, or an error at once.
boost::asio::awaitable<int> race_work(std::chrono::hours delay, bool fail) {
  if (fail) throw std::runtime_error("work failed");
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return 7;
}

boost::asio::awaitable<std::string> describe_race(CancellationToken token, std::chrono::hours delay, bool fail,
                                                  bool with_operator) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::variant<std::monostate, int> raced;
  try {
    if (with_operator) {
      auto race = token.cancelled() || race_work(delay, fail);
      raced = co_await std::move(race);
    } else {
      auto race = race_cancellation(token, race_work(delay, fail));
      raced = co_await std::move(race);
    }
  } catch (const boost::asio::multiple_exceptions&) {
    co_return "multiple_exceptions";
  } catch (const std::exception& e) {
    co_return std::string("exception: ") + e.what();
  }
  co_return raced.index() == 0 ? std::string("cancelled") : "work " + std::to_string(std::get<1>(raced));
}

// The race ends as `token.cancelled() || work` does, in every order of events.
TEST(CancellationToken, RaceEndsAsTheOrOperatorDoes) {
  enum class Then { nothing, cancel_token, cancel_race };
  struct Case {
    const char* name;
    bool cancelled_before;
    std::chrono::hours delay;
    bool fail;
    Then then;
    const char* expected;
  };
  const Case cases[] = {
      {"work first", false, std::chrono::hours(0), false, Then::nothing, "work 7"},
      {"cancelled before", true, std::chrono::hours(1), false, Then::nothing, "cancelled"},
      {"cancelled while working", false, std::chrono::hours(1), false, Then::cancel_token, "cancelled"},
      {"failed work, then cancelled", false, std::chrono::hours(0), true, Then::cancel_token, "cancelled"},
      {"race itself cancelled", false, std::chrono::hours(1), false, Then::cancel_race, "multiple_exceptions"},
  };
  for (const auto& c : cases) {
    for (const bool with_operator : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (with_operator ? " (operator)" : " (race_cancellation)"));
      CancellationToken token;
      if (c.cancelled_before) token.cancel();
      boost::asio::io_context io;
      boost::asio::cancellation_signal signal;
      auto ended = boost::asio::co_spawn(io, describe_race(token, c.delay, c.fail, with_operator),
                                         boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
      io.poll();
      if (c.then == Then::cancel_token) token.cancel();
      if (c.then == Then::cancel_race) signal.emit(boost::asio::cancellation_type::terminal);
      io.run();
      EXPECT_EQ(ended.get(), c.expected);
    }
  }
}

}  // namespace
}  // namespace hadrel::util
