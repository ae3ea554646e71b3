// A core state on a migrated main store in a temporary data directory, a
// runtime, and a run manager over the store: what the run-start tests share.
#pragma once

#include <hadrel_core/core_state.hpp>
#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_orchestration/run_manager/manager.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/sessions.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/runtime.hpp>

#include <gtest/gtest.h>

#include "../../components/hadrel-core/tests/core_test_store.hpp"

namespace hadrel::app::run_start_fixture {

class RunStartStore : public core::core_test_store::CoreStateStore {
 protected:
  void SetUp() override {
    CoreStateStore::SetUp();
    if (HasFatalFailure()) return;
    // A handle on the fixture's own state; the fixture outlives every use.
    core_ = std::shared_ptr<core::CoreState>(std::shared_ptr<void>{}, &state_);
    util::RuntimeOptions options;
    options.worker_threads = 2;
    options.blocking_threads = 2;
    runtime_ = std::move(*util::Runtime::create(options));
    manager_.emplace(orchestration::RunManagerConfig{
        orchestration::RunAdmissionController::create(), "db:" + path_,
        std::make_shared<orchestration::DbRunLifecycleStore>(path_), nullptr, 20});
  }
  void TearDown() override {
    if (runtime_) {
      (void)runtime_->block_on(manager_->shutdown(std::chrono::seconds(10)));
      runtime_->shutdown();
    }
    CoreStateStore::TearDown();
  }

  void exec(const std::string& sql) { ASSERT_TRUE(conn().execute(sql)) << sql; }

  std::string make_session(std::string_view mode = "work") {
    auto session = repos::create_session_with_mode(conn(), std::string_view("t"), std::nullopt, mode);
    EXPECT_TRUE(session) << session.error().text();
    return session ? session->id : std::string{};
  }

  std::optional<repos::AgentRunRecord> find_run(const std::string& run_id) {
    auto found = repos::get_agent_run(conn(), run_id);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }

  std::vector<std::string> event_types(const std::string& run_id) {
    repos::RunEventQuery query;
    query.run_id = run_id;
    query.limit = 1000;
    auto events = repos::list_run_events_after(conn(), query);
    std::vector<std::string> types;
    if (events) {
      for (const auto& e : *events) types.push_back(e.event_type);
    }
    return types;
  }

  std::int64_t count(const std::string& sql) {
    auto row = conn().query_row(sql);
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? (**row).get_i64(0).value_or(-1) : -1;
  }

  std::shared_ptr<core::CoreState> core_;
  std::unique_ptr<util::Runtime> runtime_;
  std::optional<orchestration::RunManager> manager_;
};

}  // namespace hadrel::app::run_start_fixture
