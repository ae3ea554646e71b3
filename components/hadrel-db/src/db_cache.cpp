#include <hadrel_db/db_cache.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <hadrel_db/db_bridge.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/utf8_lossy.hpp>

#include "engine_error.hpp"

namespace hadrel::db {
namespace db_cache_detail {

namespace fs = std::filesystem;

// The process-wide cache: weak entries never keep a database open.
struct Cache {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<SharedDatabase>> entries;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

std::atomic<std::uint64_t> memory_database_counter{1};

constexpr auto kLockWaitLimit = std::chrono::seconds(5);
constexpr auto kLockPoll = std::chrono::milliseconds(50);
constexpr int kFileOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

std::shared_ptr<SharedDatabase> live_entry(const std::string& key) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  auto it = c.entries.find(key);
  return it == c.entries.end() ? nullptr : it->second.lock();
}

std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto out = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return out;
}

void close_handle(sqlite3* db) {
  if (db != nullptr) sqlite3_close_v2(db);
}

// Opens the anchor connection and reads the header once, which fails with a
// busy error while another process holds an exclusive lock on the file.
DbResult<sqlite3*> open_anchor(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    DbError err = engine_error_detail::map_engine_error(db, rc);
    close_handle(db);
    return std::unexpected(std::move(err));
  }
  return db;
}

bool is_lock_failure(const DbError& err) {
  const int primary = err.engine_code() & 0xff;
  return err.kind() == DbErrorKind::Sql && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED);
}

DbResult<std::shared_ptr<SharedDatabase>> open_memory() {
  const std::uint64_t n = memory_database_counter.fetch_add(1);
  // A memdb name starting with "/" is shared by every connection of the process
  // that opens it, which is what sibling connections need.
  std::string name = fmt::format("file:/hadrel-mem-{}-{}?vfs=memdb", static_cast<long>(::getpid()), n);
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  auto anchor = open_anchor(name, flags);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  return std::make_shared<SharedDatabase>(SharedDatabase::Parts{name, name, flags, true, *anchor});
}

DbResult<std::shared_ptr<SharedDatabase>> open_file(const std::string& path_text) {
  const std::string key = db_cache_path_key(path_text);
  if (auto found = live_entry(key)) return found;

  auto log = hadrel::util::logger("tolvane::database");
  const auto start = std::chrono::steady_clock::now();
  bool waited = false;
  sqlite3* anchor = nullptr;
  for (;;) {
    if (auto found = live_entry(key)) return found;
    auto opened = open_anchor(key, kFileOpenFlags);
    if (opened) {
      anchor = *opened;
      break;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!is_lock_failure(opened.error()) || elapsed >= kLockWaitLimit) return std::unexpected(std::move(opened.error()));
    if (!waited) log->info("database open waiting for previous process file lock release");
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(kLockWaitLimit - elapsed);
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(remaining, kLockPoll));
    waited = true;
  }
  if (waited) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    log->info("database open resumed after file lock release elapsed_ms={}", ms);
  }

  // The file exists now, so its canonical path can differ from the first key.
  std::string second_key = key;
  if (auto c = canonical_of(path_text)) second_key = c->string();
  else if (auto c2 = canonical_of(key)) second_key = c2->string();

  auto fresh = std::make_shared<SharedDatabase>(SharedDatabase::Parts{key, key, kFileOpenFlags, false, anchor});
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  for (const std::string* k : {&key, static_cast<const std::string*>(&second_key)}) {
    auto it = c.entries.find(*k);
    if (it == c.entries.end()) continue;
    if (auto existing = it->second.lock()) return existing;  // another thread won the race
  }
  c.entries.insert_or_assign(key, fresh);
  if (fs::path(second_key) != fs::path(key)) c.entries.insert_or_assign(second_key, fresh);
  std::erase_if(c.entries, [](const auto& entry) { return entry.second.expired(); });
  return fresh;
}

}  // namespace db_cache_detail

SharedDatabase::SharedDatabase(Parts parts)
    : key_(std::move(parts.key)),
      open_name_(std::move(parts.open_name)),
      open_flags_(parts.open_flags),
      in_memory_(parts.in_memory),
      anchor_(parts.anchor) {}

SharedDatabase::~SharedDatabase() { db_cache_detail::close_handle(anchor_); }

std::string db_cache_path_key(std::string_view path) {
  namespace fs = std::filesystem;
  const fs::path p{std::string(path)};
  if (auto c = db_cache_detail::canonical_of(p)) return c->string();
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (p.has_parent_path() && p.has_filename()) {
    if (auto parent = db_cache_detail::canonical_of(p.parent_path())) return (*parent / p.filename()).string();
    if (!ec) return (cwd / p).string();
  }
  if (p.is_absolute()) return p.string();
  if (!ec) return (cwd / p).string();
  return p.string();
}

DbResult<std::shared_ptr<SharedDatabase>> open_shared_database(std::string_view path) {
  const std::string text = hadrel::util::utf8_lossy(path);
  return run_db_call([&]() -> DbResult<std::shared_ptr<SharedDatabase>> {
    if (text.empty() || text == ":memory:") return db_cache_detail::open_memory();
    return db_cache_detail::open_file(text);
  });
}

}  // namespace hadrel::db
