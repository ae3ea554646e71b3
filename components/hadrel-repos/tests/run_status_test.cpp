#include <hadrel_repos/run_status.hpp>

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace hadrel::repos {
namespace {

using S = RunStatus;

TEST(RunStatus, TextsRoundTripExactly) {
  for (RunStatus status : kAllRunStatuses) {
    EXPECT_EQ(run_status_from_text(run_status_text(status)), status);
  }
  EXPECT_EQ(run_status_from_text("Running"), std::nullopt);
  EXPECT_EQ(run_status_from_text(" running"), std::nullopt);
  EXPECT_EQ(run_status_text(S::needs_reconciliation), "needs_reconciliation");
}

TEST(RunStatus, TransitionTableMatchesTheStateMachine) {
  const std::set<std::pair<S, S>> legal = {
      {S::accepted, S::queued}, {S::accepted, S::running}, {S::accepted, S::cancel_requested},
      {S::accepted, S::failed}, {S::accepted, S::cancelled}, {S::accepted, S::timed_out},
      {S::accepted, S::lost}, {S::accepted, S::needs_reconciliation},
      {S::queued, S::running}, {S::queued, S::cancel_requested}, {S::queued, S::failed},
      {S::queued, S::cancelled}, {S::queued, S::timed_out}, {S::queued, S::lost},
      {S::queued, S::needs_reconciliation},
      {S::running, S::waiting_approval}, {S::running, S::waiting_user}, {S::running, S::waiting_external},
      {S::running, S::verifying}, {S::running, S::cancel_requested}, {S::running, S::succeeded},
      {S::running, S::failed}, {S::running, S::cancelled}, {S::running, S::timed_out},
      {S::running, S::lost}, {S::running, S::needs_reconciliation},
      {S::verifying, S::running}, {S::verifying, S::succeeded}, {S::verifying, S::failed},
      {S::verifying, S::cancelled}, {S::verifying, S::timed_out}, {S::verifying, S::lost},
      {S::verifying, S::needs_reconciliation},
      {S::cancel_requested, S::failed}, {S::cancel_requested, S::cancelled},
      {S::cancel_requested, S::timed_out}, {S::cancel_requested, S::lost},
      {S::cancel_requested, S::needs_reconciliation},
  };
  std::set<std::pair<S, S>> expected = legal;
  for (S waiting : {S::waiting_approval, S::waiting_user, S::waiting_external}) {
    for (S to : {S::running, S::verifying, S::cancel_requested, S::succeeded, S::failed, S::cancelled,
                 S::timed_out, S::lost, S::needs_reconciliation}) {
      expected.insert({waiting, to});
    }
  }
  for (S from : kAllRunStatuses) {
    for (S to : kAllRunStatuses) {
      EXPECT_EQ(run_transition_allowed(from, to), expected.contains({from, to}))
          << run_status_text(from) << " -> " << run_status_text(to);
    }
  }
}

TEST(RunStatus, Classes) {
  EXPECT_FALSE(run_status_is_terminal(S::cancel_requested));
  EXPECT_TRUE(run_status_is_terminal(S::succeeded));
  EXPECT_TRUE(run_status_is_terminal(S::needs_reconciliation));
  EXPECT_TRUE(run_status_is_waiting(S::waiting_external));
  EXPECT_FALSE(run_status_is_waiting(S::verifying));
}

}  // namespace
}  // namespace hadrel::repos
