// A run's delivery surroundings for the delivery tests: a runtime with a
// blocking pool, a migrated store with one session and run row, a scratch
// workspace, the run's ledger and delivery state and a recording event sink.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <hadrel_core/core_state.hpp>
#include <hadrel_extensions/candidate_sampling.hpp>
#include <hadrel_lib/agent/delivery/delivery_candidates.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_tools_core/types/delivery_candidates.hpp>
#include <hadrel_util/runtime.hpp>

#include <hadrel_agent_core/sandbox/path_rules.hpp>

#include "../../run_event_recorder.hpp"
#include "../scratch_main_store.hpp"

namespace hadrel::app::agent_delivery::delivery_test {

class DeliveryFixture : public ::testing::Test {
 protected:
  DeliveryFixture() : store_("delivery-") {}

  void SetUp() override {
    util::RuntimeOptions options;
    options.worker_threads = 1;
    options.blocking_threads = 1;
    runtime_ = std::move(*util::Runtime::create(options));
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    dir_ = (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
           ("delivery-ws-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    std::filesystem::create_directories(workspace() / "outputs");
    std::filesystem::create_directories(snapshots());
    store_.exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1)");
    store_.exec("INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at) "
                "VALUES ('r1', 's1', 'local', 'running', 'work', 1, 1)");
  }
  void TearDown() override {
    runtime_->shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path workspace() const { return dir_ / "ws"; }

  // The sandbox lets every run write the temporary folders, so a file beside the
  // workspace counts as outside it only when the test folder is not in one of them.
  bool beside_workspace_is_writable() const {
    return agent_core::is_temp_path(dir_.string(), agent_core::process_path_check_host());
  }
  std::filesystem::path snapshots() const { return dir_ / "artifacts"; }

  std::string write(const std::string& relative, std::string_view bytes) {
    const auto path = workspace() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path.string();
  }

  DeliveryRun run() const {
    DeliveryRun run;
    run.ledger = ledger_;
    run.state = state_;
    run.context.work_dir = workspace().string();
    run.context.session_id = "s1";
    run.context.run_id = "r1";
    run.roots.workspace = workspace().string();
    run.store = store_.store();
    run.sink = sink_;
    run.target.session_id = "s1";
    run.target.run_id = "r1";
    run.target.snapshot_root = snapshots();
    return run;
  }

  // The ledger samples with `sampler` and requires the document kinds.
  void arm(std::set<std::uint8_t> kinds, tools_core::CandidateSampler sampler = extensions::sample_candidate_contents) {
    ledger_->with_ledger([&](tools_core::DeliveryLedger& l, const auto&) {
      l.sampler = std::move(sampler);
      l.required_kinds = std::move(kinds);
    });
  }

  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task));
  }

  // Rows of one query's first column.
  std::vector<std::string> column(const std::string& sql) {
    core::CoreDbLock lock(*store_.store());
    auto rows = lock->query_rows(sql);
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<std::string> out;
    for (const auto& row : rows.value_or(std::vector<db::DbRow>{})) out.push_back(row.get_string(0).value_or("?"));
    return out;
  }

  agent_test_support::ScratchMainStore store_;
  std::unique_ptr<util::Runtime> runtime_;
  std::filesystem::path dir_;
  std::shared_ptr<tools_core::DeliveryCandidateRegistry> ledger_ = std::make_shared<tools_core::DeliveryCandidateRegistry>();
  std::shared_ptr<RunDeliveryState> state_ = std::make_shared<RunDeliveryState>();
  std::shared_ptr<run_event_recorder::RecordingRunEventSink> sink_ =
      std::make_shared<run_event_recorder::RecordingRunEventSink>();
};

// The same, reached through a run's task state as the dispatch reaches it.
class DeliveryTaskFixture : public DeliveryFixture {
 protected:
  void SetUp() override {
    DeliveryFixture::SetUp();
    task_.base_context = run().context;
    task_.base_context.delivery_candidates = ledger_;
    task_.delivery = state_;
    task_.store = store_.store();
    task_.events = sink_;
    task_.run.session_id = "s1";
    task_.run.run_id = "r1";
    state_->snapshot_root = snapshots();
  }
  agent_run::RegularTaskState task_;
};

}  // namespace hadrel::app::agent_delivery::delivery_test
