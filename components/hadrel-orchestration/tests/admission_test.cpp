#include <hadrel_orchestration/run_manager/admission.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>

namespace hadrel::orchestration {
namespace {

using AdmitResult = std::expected<std::shared_ptr<RunAdmissionPermit>, std::string>;

// Admissions on a single-threaded context: after poll() every admission has
// either finished or is parked in a wait, so the test sees a settled state.
class Admission : public ::testing::Test {
 protected:
  // Starts one admission; its result lands in the returned slot.
  std::optional<AdmitResult>* admit(std::string tenant, bool exclusive = false,
                                    util::CancellationToken cancel = {}) {
    auto& slot = results_.emplace_back();
    boost::asio::co_spawn(io_, controller_->admit_run(std::move(tenant), exclusive, std::move(cancel), shutdown_),
                          [&slot](std::exception_ptr e, AdmitResult r) {
                            if (!e) slot = std::move(r);
                          });
    return &slot;
  }
  // Every admission still waiting ends before the context goes.
  void TearDown() override {
    shutdown_.cancel();
    settle();
  }
  void settle() {
    io_.restart();
    io_.poll();
  }
  static bool admitted(const std::optional<AdmitResult>* r) { return r->has_value() && (*r)->has_value(); }
  static std::string refusal(const std::optional<AdmitResult>* r) {
    return r->has_value() && !(*r)->has_value() ? (*r)->error() : std::string("<none>");
  }

  boost::asio::io_context io_;
  std::shared_ptr<RunAdmissionController> controller_ = RunAdmissionController::create();
  util::CancellationToken shutdown_;
  std::deque<std::optional<AdmitResult>> results_;
};

TEST_F(Admission, EleventhRunWaitsForAnyEndingEvenOfAnotherTenant) {
  std::vector<std::optional<AdmitResult>*> first;
  for (int i = 0; i < 10; ++i) first.push_back(admit("db:a"));
  auto* eleventh = admit("db:b");
  settle();
  for (auto* r : first) EXPECT_TRUE(admitted(r));
  EXPECT_FALSE(eleventh->has_value());
  EXPECT_EQ(controller_->counts("db:b").tenant_queued, 1u);

  first[3]->reset();  // the run ends and drops its permit
  settle();
  EXPECT_TRUE(admitted(eleventh));
  const auto counts = controller_->counts("db:b");
  EXPECT_EQ(counts.process_queued, 0u);
  EXPECT_EQ(counts.tenant_running, 1u);
  EXPECT_EQ(counts.process_running, 10u);
}

TEST_F(Admission, QueueCapacitiesPerTenantAndProcess) {
  for (int i = 0; i < 10; ++i) admit("db:holder");
  settle();
  // Twenty of one tenant may wait; the twenty-first is refused while others still queue.
  for (int i = 0; i < 20; ++i) admit("db:t0");
  auto* over_tenant = admit("db:t0");
  settle();
  EXPECT_EQ(refusal(over_tenant), kTenantQueueFull);
  for (int t = 1; t < 5; ++t) {
    for (int i = 0; i < 20; ++i) admit("db:t" + std::to_string(t));
  }
  settle();
  EXPECT_EQ(controller_->counts("db:t4").process_queued, 100u);
  auto* over_process = admit("db:t9");
  settle();
  EXPECT_EQ(refusal(over_process), kProcessQueueFull);
  // A refusal leaves every counter as it was.
  EXPECT_EQ(controller_->counts("db:t9").tenant_queued, 0u);
  EXPECT_EQ(controller_->counts("db:t9").process_queued, 100u);
}

TEST_F(Admission, ExclusiveRunsWaitForTheExclusiveSlotOnly) {
  auto* scheduled = admit("db:a", /*exclusive=*/true);
  auto* second_scheduled = admit("db:a", true);
  auto* ordinary = admit("db:a");
  settle();
  EXPECT_TRUE(admitted(scheduled));
  EXPECT_FALSE(second_scheduled->has_value());
  EXPECT_TRUE(admitted(ordinary));
  EXPECT_EQ(controller_->counts("db:a").exclusive_running, 1u);
  scheduled->reset();
  settle();
  EXPECT_TRUE(admitted(second_scheduled));
  EXPECT_TRUE((*second_scheduled)->value()->exclusive());
}

TEST_F(Admission, CancelledAndShutDownWaitsGiveTheirReservationBack) {
  controller_ = RunAdmissionController::create(AdmissionConfig{.tenant_running_limit = 1});
  auto* running = admit("db:a");
  util::CancellationToken cancel;
  auto* waiting = admit("db:a", false, cancel);
  settle();
  ASSERT_TRUE(admitted(running));
  EXPECT_EQ(controller_->counts("db:a").tenant_queued, 1u);
  cancel.cancel();
  settle();
  EXPECT_EQ(refusal(waiting), kRunCancelledRefusal);
  EXPECT_EQ(controller_->counts("db:a").tenant_queued, 0u);

  auto* later = admit("db:a");
  settle();
  shutdown_.cancel();
  settle();
  EXPECT_EQ(refusal(later), kSupervisorShutdownRefusal);
  EXPECT_EQ(controller_->counts("db:a").process_queued, 0u);
  // Nothing the abandoned waits took is lost: the tenant slot still serves the next run.
  running->reset();
  shutdown_ = util::CancellationToken();
  auto* next = admit("db:a");
  settle();
  EXPECT_TRUE(admitted(next));
}

TEST_F(Admission, ReleasingTheRunningSlotLetsTheTenantsNextRunExecute) {
  controller_ = RunAdmissionController::create(AdmissionConfig{.tenant_running_limit = 1});
  auto* waiting_run = admit("db:a");
  auto* next = admit("db:a");
  settle();
  ASSERT_TRUE(admitted(waiting_run));
  EXPECT_FALSE(next->has_value());
  auto& permit = *waiting_run->value().value();
  release_running_slot(permit);
  release_running_slot(permit);  // the second time does nothing
  EXPECT_FALSE(permit.holds_running_slot());
  settle();
  EXPECT_TRUE(admitted(next));
  // The parked run still holds its global permit; dropping it never drives a counter below zero.
  waiting_run->reset();
  next->reset();
  const auto counts = controller_->counts("db:a");
  EXPECT_EQ(counts.process_running, 0u);
  EXPECT_EQ(counts.tenant_running, 0u);
  EXPECT_EQ(counts.process_queued, 0u);
}

}  // namespace
}  // namespace hadrel::orchestration
