// Connections kept open between model calls, so that the turns of a run (and
// runs that overlap) reuse their endpoint's connection instead of opening a new
// one for every request. Each slot is one transfer engine (a libcurl multi
// handle) holding the connections its earlier transfers left open; a transfer
// takes a slot for
// itself and gives it back when its response is done with. At most
// `max_idle_slots` slots wait between calls, each keeping at most four
// connections; destroying the pool closes every one of them.
//
// Safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::llm {

class TransferSlot;

inline constexpr std::size_t kMaxIdleConnectionSlots = 8;

class HttpConnectionPool {
 public:
  explicit HttpConnectionPool(std::size_t max_idle_slots = kMaxIdleConnectionSlots);
  ~HttpConnectionPool();
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

  // The newest idle slot whose last transfer went to `origin`, else the newest
  // idle slot, else null (the caller then makes a slot of its own).
  std::unique_ptr<TransferSlot> take(std::string_view origin);
  // Keeps a slot for later transfers; the oldest idle slot is closed when more
  // than `max_idle_slots` would wait.
  void give_back(std::unique_ptr<TransferSlot> slot, std::string origin);

  std::size_t idle_slots() const;

 private:
  struct Idle {
    std::unique_ptr<TransferSlot> slot;
    std::string origin;
  };
  const std::size_t max_idle_slots_;
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;  // oldest first; guarded by mutex_
};

// The pool of the clients that `build_llm_http_client` makes: one pool while
// any of them lives, closed with the last of them.
std::shared_ptr<HttpConnectionPool> shared_http_connection_pool();

}  // namespace hadrel::llm
