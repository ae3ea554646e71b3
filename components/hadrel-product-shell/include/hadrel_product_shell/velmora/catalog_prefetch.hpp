// Warming the gateway model cache before anyone waits for it: the gateway
// model-list fetch under a time limit, the background prefetch task that runs
// it, and the launcher that starts at most one prefetch per key at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_product_shell/velmora/model_list.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::product_shell::velmora {

inline constexpr std::chrono::milliseconds kCatalogFetchLimit{3000};

enum class LimitedFetchOutcome { ready, failed, timeout };

struct LimitedFetch {
  LimitedFetchOutcome outcome = LimitedFetchOutcome::timeout;
  std::vector<ModelCatalogEntry> models;  // when ready
  std::string error;                      // when failed
};

// "ready", "failed" or "timeout".
std::string_view limited_fetch_outcome_word(LimitedFetchOutcome outcome);

// The fetch used by the limit below: key to list or error text; blocking, it
// stops early when its token is cancelled.
using ModelListFetch =
    std::function<std::expected<std::vector<ModelCatalogEntry>, std::string>(const std::string&, const util::CancellationToken&)>;

// Runs the gateway model-list fetch (or `fetch`) until it finishes or `limit`
// passes; on time-out the unfinished fetch is cancelled, so nothing is cached.
// Blocks the calling thread for at most about `limit`.
LimitedFetch fetch_velmora_models_within_limit(std::string key, std::chrono::milliseconds limit = kCatalogFetchLimit,
                                               ModelListFetch fetch = {});

// The prefetch task: the limited fetch for `key`, one debug record with its
// outcome under "tolvane::velmora", then the in-flight mark cleared. The
// outcome, for tests.
LimitedFetchOutcome prefetch_velmora_model_catalog(std::string key, std::shared_ptr<std::atomic<std::uint8_t>> in_flight,
                                                   std::chrono::milliseconds limit = kCatalogFetchLimit,
                                                   ModelListFetch fetch = {});

// Decides when a prefetch starts. Safe for concurrent use.
class PrefetchLauncher {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Spawn = std::function<void(std::string key, std::shared_ptr<std::atomic<std::uint8_t>> mark)>;
  using FreshCheck = std::function<bool(std::string_view key)>;
  PrefetchLauncher(Clock clock, Spawn spawn, FreshCheck fresh)
      : clock_(std::move(clock)), spawn_(std::move(spawn)), fresh_(std::move(fresh)) {}

  // Starts a prefetch for the trimmed key unless it is blank, cached fresh, or
  // the previous prefetch of the same key is in flight or began less than 5
  // whole seconds ago. True when one was started.
  bool start(std::string_view key);

 private:
  struct Last {
    std::string digest;  // SHA-256 of the trimmed key
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<std::atomic<std::uint8_t>> mark;
  };
  Clock clock_;
  Spawn spawn_;
  FreshCheck fresh_;
  std::mutex mutex_;
  std::optional<Last> last_;
};

// The process-wide launcher: the task runs on the current runtime's blocking
// pool, or on a thread of its own outside a runtime; nobody awaits it.
void start_velmora_model_prefetch(std::string_view key);

}  // namespace hadrel::product_shell::velmora
