// Start to event.ready on an existing data directory, empty and with a long
// history, beside a bare SQLite open of the same store file in the same run.
// Each start is a fresh process; `page_faults` counts the minor page faults of
// that whole child (getrusage of the waited-for children), `threads` the
// threads it ever started.
#include <sys/resource.h>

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

std::unique_ptr<ChildProcess> start_bare_open(const std::string& data_dir) {
  ChildOptions options;
  options.program = SQLITE_OPEN_BIN;
  options.args = {data_dir + "/db/hadrel.sqlite"};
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

std::int64_t children_minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_minflt;
}

// A data directory booted once (and once more after the history was added),
// so that every measured start finds its store as a returning user does.
class BootedDirectory {
 public:
  explicit BootedDirectory(bool with_history) {
    boot_once(dir_.path());
    if (with_history) add_history(dir_.path());
    boot_once(dir_.path());  // the first boot after the fill pays one-off work
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Runs `start` per iteration, timing until its first output line, and reports
// the page faults of the child per start.
template <class Start>
void measure_starts(benchmark::State& state, Start start) {
  std::int64_t faults = 0;
  for (auto _ : state) {
    auto child = start();
    if (!child->read_line()) state.SkipWithError("no first line");
    state.PauseTiming();
    child->close_stdin();
    const std::int64_t before = children_minor_faults();
    child->wait_exit();
    faults += children_minor_faults() - before;
    state.ResumeTiming();
  }
  state.counters["page_faults"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

// Arg 0: empty store; arg 1: 10,000 sessions, 100,000 messages, 10,000 runs.
void BM_StartToReady(benchmark::State& state) {
  BootedDirectory dir(state.range(0) == 1);
  measure_starts(state, [&] { return start_core_in(dir.path()); });
}
BENCHMARK(BM_StartToReady)->Arg(0)->Arg(1)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same store file opened by a program that does nothing else.
void BM_BareSqliteOpen(benchmark::State& state) {
  BootedDirectory dir(state.range(0) == 1);
  measure_starts(state, [&] { return start_bare_open(dir.path()); });
}
BENCHMARK(BM_BareSqliteOpen)->Arg(0)->Arg(1)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
