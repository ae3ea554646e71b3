// Start to event.ready on an empty data directory and on one holding a long
// history, so that boot work growing with stored history shows up.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_db/transaction.hpp>

#include "child_process.hpp"

namespace {

using tolvane::testing::ChildOptions;
using tolvane::testing::ChildProcess;
using tolvane::testing::TempDir;

constexpr int kSessions = 10'000;
constexpr int kMessagesPerSession = 10;

std::unique_ptr<ChildProcess> start_core_in(const std::string& data_dir) {
  ChildOptions options;
  options.program = TOLVANE_CORE_BIN;
  options.env = {{"HADREL_DATA_DIR", data_dir}, {"HADREL_RESOURCE_DIR", TOLVANE_RESOURCE_DIR}};
  options.unset_env = {"HADREL_STDIO_TOKEN", "HADREL_REQUIRE_HOST_TOKEN", "HADREL_USER_DIR"};
  return std::make_unique<ChildProcess>(options);
}

void boot_once(const std::string& data_dir) {
  auto core = start_core_in(data_dir);
  if (!core->read_line()) throw std::runtime_error("tolvane-core did not announce itself");
  core->close_stdin();
  core->wait_exit();
}

void add_history(const std::string& data_dir) {
  auto conn = hadrel::db::migrate_main_store(data_dir + "/db/hadrel.sqlite");
  if (!conn) throw std::runtime_error(conn.error().text());
  auto tx = hadrel::db::DbTransaction::begin(*conn);
  for (int s = 0; s < kSessions; ++s) {
    const std::string session = fmt::format("s{:06}", s);
    (void)conn->execute_cached_with("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?, 't', ?, ?)",
                                    session, s, s);
    for (int m = 0; m < kMessagesPerSession; ++m) {
      (void)conn->execute_cached_with(
          "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?, ?, 'user', 'hello there', ?)",
          fmt::format("m{:06}-{}", s, m), session, s * 100 + m);
    }
    (void)conn->execute_cached_with(
        "INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at) "
        "VALUES (?, ?, 'local', 'succeeded', 'work', ?, ?)",
        fmt::format("r{:06}", s), session, s, s);
  }
  (void)tx->commit();
}

// Arg 0: empty store; arg 1: 10,000 sessions, 100,000 messages, 10,000 runs.
void BM_StartToReadyByHistory(benchmark::State& state) {
  TempDir dir;
  boot_once(dir.path());
  if (state.range(0) == 1) add_history(dir.path());
  boot_once(dir.path());  // first boot after the fill pays one-off work
  for (auto _ : state) {
    auto core = start_core_in(dir.path());
    if (!core->read_line()) state.SkipWithError("no event.ready");
    state.PauseTiming();
    core->close_stdin();
    core->wait_exit();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToReadyByHistory)->Arg(0)->Arg(1)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
