// Main store open on an up-to-date file, and journal appends one transaction each.
#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_db/schema_im_channel_store.hpp>
#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_util/ids.hpp>

#include <benchmark/benchmark.h>

#include <filesystem>

namespace db_bench {

namespace fs = std::filesystem;

struct TempStore {
  TempStore() {
    dir = fs::temp_directory_path() / ("db-bench-" + hadrel::util::generate_nanoid(10));
    fs::create_directories(dir);
    path = (dir / "hadrel.sqlite").string();
  }
  ~TempStore() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::string path;
};

void BM_MigrateCurrentStore(benchmark::State& state) {
  TempStore store;
  auto keep = hadrel::db::migrate_main_store(store.path);  // holds the shared database open, as the core does
  if (!keep) {
    state.SkipWithError(keep.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto conn = hadrel::db::migrate_main_store(store.path);
    if (!conn) state.SkipWithError(conn.error().text().c_str());
  }
}
BENCHMARK(BM_MigrateCurrentStore)->Unit(benchmark::kMillisecond);

// The first open of an existing store in a fresh process, set up as the boot
// sets it up (IM channel tables as the extension, cloud-sync capture off).
void BM_MigrateColdStoreAsBooted(benchmark::State& state) {
  TempStore store;
  hadrel::db::register_main_store_schema_extension(hadrel::db::migrate_im_channel_schema);
  hadrel::db::set_sync_outbox_triggers_enabled(false);
  if (auto created = hadrel::db::migrate_main_store(store.path); !created) {
    state.SkipWithError(created.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto conn = hadrel::db::migrate_main_store(store.path);  // dropped at once: the next open is cold again
    if (!conn) state.SkipWithError(conn.error().text().c_str());
  }
}
BENCHMARK(BM_MigrateColdStoreAsBooted)->Unit(benchmark::kMillisecond);

void BM_AppendRunEventPerTransaction(benchmark::State& state) {
  TempStore store;
  auto conn = hadrel::db::migrate_main_store(store.path);
  if (!conn || !conn->execute("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s', 't', 1, 1)") ||
      !hadrel::repos::insert_agent_run(*conn, {.run_id = "r", .session_id = "s", .mode = "w"}, "{}", 1)) {
    state.SkipWithError("store setup failed");
    return;
  }
  const nlohmann::json payload = {{"step", 1}, {"text", "checkpoint"}};
  for (auto _ : state) {
    auto tx = hadrel::db::DbTransaction::begin(*conn);
    auto entry = hadrel::repos::append_run_event(*conn, "r", "s", "run.budget_checkpoint", 1, 0, payload, 1);
    if (!tx || !entry || !tx->commit()) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendRunEventPerTransaction);

}  // namespace db_bench

BENCHMARK_MAIN();
