// One open database per file per process: the shared database that every
// connection to the file holds, and the process-wide cache that finds it by
// canonical path without keeping it open.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <hadrel_db/db_error.hpp>

struct sqlite3;

namespace hadrel::db {

// Immutable after opening; safe to share between threads. Closed when the last
// connection (or other strong reference) on it goes.
class SharedDatabase {
 public:
  ~SharedDatabase();
  SharedDatabase(const SharedDatabase&) = delete;
  SharedDatabase& operator=(const SharedDatabase&) = delete;

  // The cache key (canonical path) of a file database; a private name for an
  // in-memory one.
  const std::string& path_key() const noexcept { return key_; }
  bool in_memory() const noexcept { return in_memory_; }

  // What a new connection on this database opens with sqlite3_open_v2.
  const std::string& open_name() const noexcept { return open_name_; }
  int open_flags() const noexcept { return open_flags_; }

  struct Parts {
    std::string key;
    std::string open_name;
    int open_flags = 0;
    bool in_memory = false;
    sqlite3* anchor = nullptr;  // owned from here on; may be null
  };
  explicit SharedDatabase(Parts parts);

 private:
  std::string key_;
  std::string open_name_;
  int open_flags_ = 0;
  bool in_memory_ = false;
  // Keeps the database open (an in-memory one lives as long as a connection).
  sqlite3* anchor_ = nullptr;
};

// Looks `path` up in the process-wide cache and opens the file when no live
// entry exists, waiting up to 5 seconds (polls of 50 ms) while another process
// holds a lock on it. "" and ":memory:" give a new, uncached in-memory database.
// Blocks the calling thread: see db_bridge.hpp.
DbResult<std::shared_ptr<SharedDatabase>> open_shared_database(std::string_view path);

// The key a path is cached under: its canonical form, else the canonical parent
// joined with the file name, else the path made absolute.
std::string db_cache_path_key(std::string_view path);

}  // namespace hadrel::db
