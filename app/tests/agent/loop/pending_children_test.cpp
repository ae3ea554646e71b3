#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <hadrel_lib/agent/loop/pending_children.hpp>

namespace hadrel::app::agent_loop {
namespace pending_children_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

PendingChild child(std::string id, PendingChildState state, Clock::time_point deadline = Clock::now() + 1h,
                   std::string run = "r1") {
  return PendingChild{"s1", std::move(run), std::move(id), state, deadline, state == PendingChildState::failed ? "boom" : ""};
}

class PendingChildren : public ::testing::Test {
 protected:
  PendingChildWait wait() {
    PendingChildWait w;
    w.run = PendingChildWait::RunKeys{"s1", "r1"};
    w.registry = &registry_;
    w.running_jobs = [this](std::string_view) {
      if (running_.empty()) return std::uint32_t{0};
      const auto n = running_.front();
      if (running_.size() > 1) running_.pop_front();
      return n;
    };
    w.unread_jobs = [this](std::string_view) { return unread_; };
    w.job_poll = 1ms;
    return w;
  }
  PendingChildOutcome settle(PendingChildWait w, std::function<void()> meanwhile = {}) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, settle_pending_children(std::move(w)), boost::asio::use_future);
    // Runs once the wait has suspended.
    if (meanwhile) boost::asio::post(io, meanwhile);
    io.run();
    return done.get();
  }

  PendingChildRegistry registry_;
  std::deque<std::uint32_t> running_;  // answers of successive running-job counts; the last one repeats
  std::uint32_t unread_ = 0;
};

TEST_F(PendingChildren, WithoutRunParameters) {
  PendingChildWait w = wait();
  w.run.reset();
  EXPECT_EQ(std::get<ChildrenSettledCount>(settle(w)).settled, 0u);
  w.pending_children_flag = true;
  EXPECT_EQ(std::get<ChildWaitError>(settle(w)).message, kChildWaitNeedsRun);
}

TEST_F(PendingChildren, SettledChildrenAreCountedAndRemoved) {
  for (const char* id : {"c1", "c2", "c3"}) registry_.put(child(id, PendingChildState::settled));
  registry_.put(child("other", PendingChildState::settled, Clock::now(), "r2"));
  EXPECT_EQ(std::get<ChildrenSettledCount>(settle(wait())).settled, 3u);
  EXPECT_EQ(registry_.size(), 1u);  // another run's entry stays
  EXPECT_FALSE(registry_.contains("s1", "r1"));
}

TEST_F(PendingChildren, FailedOrCancelledChildEndsTheWaitAndKeepsEntries) {
  registry_.put(child("ok", PendingChildState::settled));
  registry_.put(child("bad", PendingChildState::failed));
  const auto failed = std::get<ChildFailed>(settle(wait()));
  EXPECT_EQ(failed.child_id, "bad");
  EXPECT_EQ(failed.error, "boom");
  EXPECT_EQ(registry_.size(), 2u);

  registry_.put(child("bad", PendingChildState::cancelled));
  EXPECT_TRUE(std::holds_alternative<ChildrenCancelled>(settle(wait())));
}

TEST_F(PendingChildren, PastDeadlineTimesOut) {
  registry_.put(child("late", PendingChildState::pending, Clock::now() - 1s));
  registry_.put(child("fine", PendingChildState::pending));
  EXPECT_EQ(std::get<ChildrenTimedOut>(settle(wait())).pending, 2u);
}

TEST_F(PendingChildren, ChangeWakesTheWaitAndAPendingChildThatSettlesCounts) {
  registry_.put(child("c1", PendingChildState::pending));
  registry_.put(child("c2", PendingChildState::settled));
  const auto outcome = settle(wait(), [this] { registry_.put(child("c1", PendingChildState::settled)); });
  EXPECT_EQ(std::get<ChildrenSettledCount>(outcome).settled, 2u);
  EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(PendingChildren, CancellationWhileChildrenPending) {
  registry_.put(child("c1", PendingChildState::pending));
  PendingChildWait w = wait();
  util::CancellationToken cancel;
  w.cancel = cancel;
  EXPECT_TRUE(std::holds_alternative<ChildrenCancelled>(settle(w, [cancel] { cancel.cancel(); })));
  EXPECT_TRUE(registry_.contains("s1", "r1"));
}

TEST_F(PendingChildren, JobPhaseCounts) {
  struct Case {
    std::string what;
    std::deque<std::uint32_t> running;
    std::uint32_t unread;
    std::chrono::milliseconds budget;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"no running jobs: unread output counts", {0}, 2, 60s, 2},
      {"all finish within the budget", {2, 1, 0}, 1, 60s, 2},
      {"more unread than started", {1, 0}, 3, 60s, 3},
      {"budget spent with one still running", {2, 1}, 0, 0ms, 1},
      {"budget spent with none finished", {2, 2}, 5, 0ms, 0},
  };
  for (const auto& c : cases) {
    running_ = c.running;
    unread_ = c.unread;
    PendingChildWait w = wait();
    w.job_budget = c.budget;
    const auto outcome = settle(w);
    ASSERT_TRUE(std::holds_alternative<ChildrenSettledCount>(outcome)) << c.what;
    EXPECT_EQ(std::get<ChildrenSettledCount>(outcome).settled, c.expected) << c.what;
  }
}

TEST_F(PendingChildren, JobsAddToSettledChildren) {
  registry_.put(child("c1", PendingChildState::settled));
  running_ = {1, 0};
  EXPECT_EQ(std::get<ChildrenSettledCount>(settle(wait())).settled, 2u);
}

TEST_F(PendingChildren, CancellationDuringJobPhaseWinsOverSettledChildren) {
  registry_.put(child("c1", PendingChildState::settled));
  running_ = {1};
  PendingChildWait w = wait();
  util::CancellationToken cancel;
  w.cancel = cancel;
  w.running_jobs = [cancel](std::string_view) {
    cancel.cancel();  // cancelled after the phase has started
    return std::uint32_t{1};
  };
  EXPECT_TRUE(std::holds_alternative<ChildrenCancelled>(settle(w)));
  EXPECT_EQ(registry_.size(), 0u);
}

}  // namespace pending_children_test
}  // namespace hadrel::app::agent_loop
