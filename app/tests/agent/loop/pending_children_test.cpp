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

PendingChildKey key(std::string id, std::string run = "r1") { return PendingChildKey{"s1", std::move(run), std::move(id)}; }

std::optional<PendingChildResult> result_of(PendingChildState state) {
  switch (state) {
    case PendingChildState::pending:
      return std::nullopt;
    case PendingChildState::settled:
      return PendingChildResult::succeeded();
    case PendingChildState::failed:
      return PendingChildResult::failed("boom");
    case PendingChildState::cancelled:
      break;
  }
  return PendingChildResult::cancelled();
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

  // Registers a child and, unless it stays pending, completes it with the state's result.
  void add(std::string id, PendingChildState state, std::chrono::milliseconds timeout = 1h, std::string run = "r1") {
    ASSERT_TRUE(registry_.register_pending_child(key(id, run), timeout));
    if (auto result = result_of(state)) {
      ASSERT_TRUE(registry_.complete_pending_child(key(id, run), *result));
    }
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
  for (const char* id : {"c1", "c2", "c3"}) add(id, PendingChildState::settled);
  add("other", PendingChildState::settled, 1h, "r2");
  EXPECT_EQ(std::get<ChildrenSettledCount>(settle(wait())).settled, 3u);
  EXPECT_EQ(registry_.size(), 1u);  // another run's entry stays
  EXPECT_FALSE(registry_.contains("s1", "r1"));
}

TEST_F(PendingChildren, FailedOrCancelledChildEndsTheWaitAndKeepsEntries) {
  add("ok", PendingChildState::settled);
  add("bad", PendingChildState::failed);
  const auto failed = std::get<ChildFailed>(settle(wait()));
  EXPECT_EQ(failed.child_id, "bad");
  EXPECT_EQ(failed.error, "boom");
  EXPECT_EQ(registry_.size(), 2u);

  PendingChildRegistry other;
  ASSERT_TRUE(other.register_pending_child(key("gone"), 1h));
  ASSERT_TRUE(other.complete_pending_child(key("gone"), PendingChildResult::cancelled()));
  PendingChildWait w = wait();
  w.registry = &other;
  EXPECT_TRUE(std::holds_alternative<ChildrenCancelled>(settle(w)));
}

TEST_F(PendingChildren, PastDeadlineTimesOut) {
  add("late", PendingChildState::pending, 0ms);
  add("fine", PendingChildState::pending);
  EXPECT_EQ(std::get<ChildrenTimedOut>(settle(wait())).pending, 2u);
}

TEST_F(PendingChildren, ChangeWakesTheWaitAndAPendingChildThatSettlesCounts) {
  add("c1", PendingChildState::pending);
  add("c2", PendingChildState::settled);
  const auto outcome = settle(wait(), [this] { registry_.complete_pending_child(key("c1"), PendingChildResult::succeeded()); });
  EXPECT_EQ(std::get<ChildrenSettledCount>(outcome).settled, 2u);
  EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(PendingChildren, CancellationWhileChildrenPending) {
  add("c1", PendingChildState::pending);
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
  add("c1", PendingChildState::settled);
  running_ = {1, 0};
  EXPECT_EQ(std::get<ChildrenSettledCount>(settle(wait())).settled, 2u);
}

TEST_F(PendingChildren, CancellationDuringJobPhaseWinsOverSettledChildren) {
  add("c1", PendingChildState::settled);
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

TEST_F(PendingChildren, RegistrationIsRefusedForAKeyThatExists) {
  ASSERT_TRUE(registry_.register_pending_child(key("c1"), 1h));
  const auto first = registry_.find(key("c1"));
  ASSERT_TRUE(first);
  const std::uint64_t changes = registry_.changes();
  EXPECT_FALSE(registry_.register_pending_child(key("c1"), 0ms));
  EXPECT_EQ(registry_.find(key("c1"))->deadline, first->deadline);
  EXPECT_EQ(registry_.changes(), changes);
  // Keys compare by all three texts.
  EXPECT_TRUE(registry_.register_pending_child(PendingChildKey{"s2", "r1", "c1"}, 1h));
  EXPECT_TRUE(registry_.register_pending_child(key("c1", "r2"), 1h));
  EXPECT_EQ(registry_.size(), 3u);
}

TEST_F(PendingChildren, CompletionStoresTheFirstResultOfARegisteredChildOnly) {
  EXPECT_FALSE(registry_.complete_pending_child(key("never"), PendingChildResult::succeeded()));
  EXPECT_EQ(registry_.size(), 0u);

  ASSERT_TRUE(registry_.register_pending_child(key("c1"), 1h));
  const std::uint64_t before = registry_.changes();
  EXPECT_TRUE(registry_.complete_pending_child(key("c1"), PendingChildResult::failed("disk full")));
  EXPECT_EQ(registry_.changes(), before + 1);
  EXPECT_FALSE(registry_.complete_pending_child(key("c1"), PendingChildResult::succeeded()));
  const auto entry = registry_.find(key("c1"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, PendingChildState::failed);
  EXPECT_EQ(entry->error, "disk full");
}

TEST_F(PendingChildren, RegistrationAndCompletionWakeAWaiter) {
  ASSERT_TRUE(registry_.register_pending_child(key("c1"), 1h));
  for (const auto change : {0, 1}) {
    const std::uint64_t seen = registry_.changes();
    auto signal = registry_.change_signal(seen);
    ASSERT_TRUE(signal);
    if (change == 0) {
      ASSERT_TRUE(registry_.register_pending_child(key("c2"), 1h));
    } else {
      ASSERT_TRUE(registry_.complete_pending_child(key("c2"), PendingChildResult::succeeded()));
    }
    EXPECT_TRUE(signal->is_cancelled());
    EXPECT_FALSE(registry_.change_signal(seen));  // a change came: look again at once
  }
}

}  // namespace pending_children_test
}  // namespace hadrel::app::agent_loop
