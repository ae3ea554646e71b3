// The transaction-with-busy-retry shared by the channel delivery writes.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/transaction.hpp>

#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>

namespace hadrel::repos::channel_delivery_retry {

inline constexpr int kMaxAttempts = 32;

// Runs `body(conn)` between "BEGIN" and "COMMIT" (db_commit rolls back when
// COMMIT fails). A body error rolls back and ends the attempt. A busy error
// starts again after 2k + 3 ms (k = failed attempts so far, from 0) until the
// 32nd attempt; any other error is returned. Sleeps on the calling thread.
template <class Body>
auto run_with_busy_retry(db::DbConnection& conn, Body&& body) -> std::invoke_result_t<Body&, db::DbConnection&> {
  using Result = std::invoke_result_t<Body&, db::DbConnection&>;
  for (int attempt = 0;; ++attempt) {
    Result result = [&]() -> Result {
      auto begun = db::db_execute(conn, "BEGIN");
      if (!begun) return std::unexpected(std::move(begun.error()));
      Result value = body(conn);
      if (!value) {
        db::db_rollback(conn);
        return value;
      }
      auto committed = db::db_commit(conn);
      if (!committed) return std::unexpected(std::move(committed.error()));
      return value;
    }();
    if (result || !db::db_error_is_busy(result.error()) || attempt + 1 >= kMaxAttempts) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * attempt + 3));
  }
}

}  // namespace hadrel::repos::channel_delivery_retry
