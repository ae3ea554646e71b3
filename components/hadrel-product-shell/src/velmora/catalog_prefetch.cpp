#include <hadrel_product_shell/velmora/catalog_prefetch.hpp>

#include <condition_variable>
#include <thread>

#include <boost/asio/post.hpp>

#include <hadrel_util/digest.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/runtime.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::product_shell::velmora {

namespace catalog_prefetch_detail {

// What the fetch thread hands back; the waiter owns it with the thread.
struct FetchSlot {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::expected<std::vector<ModelCatalogEntry>, std::string> result = std::unexpected(std::string());
};

}  // namespace catalog_prefetch_detail

std::string_view limited_fetch_outcome_word(LimitedFetchOutcome outcome) {
  switch (outcome) {
    case LimitedFetchOutcome::ready:
      return "ready";
    case LimitedFetchOutcome::failed:
      return "failed";
    case LimitedFetchOutcome::timeout:
      break;
  }
  return "timeout";
}

LimitedFetch fetch_velmora_models_within_limit(std::string key, std::chrono::milliseconds limit, ModelListFetch fetch) {
  if (!fetch) {
    fetch = [](const std::string& k, const util::CancellationToken& cancel) { return fetch_velmora_models(k, cancel); };
  }
  auto slot = std::make_shared<catalog_prefetch_detail::FetchSlot>();
  const util::CancellationToken cancel;
  std::thread worker([slot, cancel, key = std::move(key), fetch = std::move(fetch)] {
    auto result = fetch(key, cancel);
    std::lock_guard lock(slot->mutex);
    slot->result = std::move(result);
    slot->done = true;
    slot->done_cv.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock lock(slot->mutex);
    finished = slot->done_cv.wait_for(lock, limit, [&] { return slot->done; });
  }
  // A late fetch is stopped, so it neither lingers nor fills the cache.
  if (!finished) cancel.cancel();
  worker.join();
  LimitedFetch out;
  if (!finished) return out;
  if (slot->result) {
    out.outcome = LimitedFetchOutcome::ready;
    out.models = std::move(*slot->result);
  } else {
    out.outcome = LimitedFetchOutcome::failed;
    out.error = std::move(slot->result.error());
  }
  return out;
}

LimitedFetchOutcome prefetch_velmora_model_catalog(std::string key, std::shared_ptr<std::atomic<std::uint8_t>> in_flight,
                                                   std::chrono::milliseconds limit, ModelListFetch fetch) {
  const LimitedFetch fetched = fetch_velmora_models_within_limit(std::move(key), limit, std::move(fetch));
  util::logger("tolvane::velmora")
      ->debug("model catalog prefetch outcome={}", limited_fetch_outcome_word(fetched.outcome));
  if (in_flight) in_flight->store(0, std::memory_order_release);
  return fetched.outcome;
}

bool PrefetchLauncher::start(std::string_view key) {
  const std::string trimmed(util::trim_unicode(key));
  if (trimmed.empty()) return false;
  if (fresh_ && fresh_(trimmed)) return false;
  const std::string digest = util::sha256_hex(trimmed);
  std::shared_ptr<std::atomic<std::uint8_t>> mark;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (last_ && last_->digest == digest) {
      const bool in_flight = last_->mark && last_->mark->load(std::memory_order_acquire) != 0;
      const bool clock_went_back = now < last_->started;
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last_->started).count();
      if (in_flight || clock_went_back || elapsed <= 4) return false;
    }
    mark = std::make_shared<std::atomic<std::uint8_t>>(1);
    last_ = Last{digest, now, mark};
  }
  spawn_(trimmed, std::move(mark));
  return true;
}

void start_velmora_model_prefetch(std::string_view key) {
  static PrefetchLauncher launcher(
      [] { return std::chrono::steady_clock::now(); },
      [](std::string k, std::shared_ptr<std::atomic<std::uint8_t>> mark) {
        auto task = [k = std::move(k), mark = std::move(mark)]() mutable {
          (void)prefetch_velmora_model_catalog(std::move(k), std::move(mark));
        };
        if (util::Runtime* runtime = util::Runtime::current()) {
          boost::asio::post(runtime->blocking_executor(), std::move(task));
        } else {
          std::thread(std::move(task)).detach();
        }
      },
      [](std::string_view k) { return velmora_model_cache_get(k).has_value(); });
  (void)launcher.start(key);
}

}  // namespace hadrel::product_shell::velmora
