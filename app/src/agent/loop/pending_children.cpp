#include <hadrel_lib/agent/loop/pending_children.hpp>

#include <algorithm>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hadrel_lib/tools/jobs/job_registry.hpp>

namespace hadrel::app::agent_loop {
namespace pending_children_detail {

using Clock = std::chrono::steady_clock;

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t clamp_count(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

bool matches(const PendingChildKey& key, std::string_view session_key, std::string_view run_key) {
  return key.session_key == session_key && key.run_key == run_key;
}

PendingChildState state_of(const std::optional<PendingChildResult>& result) {
  if (!result) return PendingChildState::pending;
  switch (result->kind) {
    case PendingChildResult::Kind::succeeded:
      return PendingChildState::settled;
    case PendingChildResult::Kind::failed:
      return PendingChildState::failed;
    case PendingChildResult::Kind::cancelled:
      break;
  }
  return PendingChildState::cancelled;
}

// Sleeps until the registry changes, the deadline passes or the run is cancelled; true on cancellation.
boost::asio::awaitable<bool> wait_for_change(util::CancellationToken cancel, util::CancellationToken change,
                                             Clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto cancelled = cancel.cancelled();
  auto changed = change.cancelled();
  auto expired = timer.async_wait(boost::asio::use_awaitable);
  auto race = std::move(cancelled) || (std::move(changed) || std::move(expired));
  auto woke = co_await std::move(race);
  co_return woke.index() == 0;
}

// The job phase: settled with `n` plus what the run's jobs add, or cancelled.
boost::asio::awaitable<PendingChildOutcome> settle_jobs(const PendingChildWait& wait, const util::CancellationToken& cancel,
                                                        std::uint32_t n) {
  const std::string& run_id = wait.run->run_id;
  const std::uint32_t initial = wait.running_jobs(run_id);
  if (initial == 0) co_return ChildrenSettledCount{saturating_add(n, wait.unread_jobs(run_id))};
  const auto deadline = Clock::now() + wait.job_budget;
  boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
  for (;;) {
    poll.expires_after(wait.job_poll);
    co_await poll.async_wait(boost::asio::use_awaitable);
    if (cancel.is_cancelled()) co_return ChildrenCancelled{};
    const std::uint32_t running = wait.running_jobs(run_id);
    if (running == 0) co_return ChildrenSettledCount{saturating_add(n, std::max(initial, wait.unread_jobs(run_id)))};
    // Jobs still running when the budget is spent are left to run; only the finished ones count.
    if (Clock::now() >= deadline) co_return ChildrenSettledCount{saturating_add(n, initial > running ? initial - running : 0)};
  }
}

}  // namespace pending_children_detail

PendingChildRegistry& PendingChildRegistry::shared() {
  static PendingChildRegistry registry;
  return registry;
}

std::size_t PendingChildRegistry::KeyHash::operator()(const PendingChildKey& key) const noexcept {
  const std::hash<std::string> h;
  std::size_t seed = h(key.session_key);
  for (const std::string* part : {&key.run_key, &key.child_id}) {
    seed ^= h(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

PendingChild PendingChildRegistry::view(const PendingChildKey& key, const Entry& entry) {
  PendingChild child{key.session_key, key.run_key, key.child_id, pending_children_detail::state_of(entry.result),
                     entry.deadline, {}};
  if (entry.result && entry.result->kind == PendingChildResult::Kind::failed) child.error = entry.result->error;
  return child;
}

void PendingChildRegistry::announce_change() {
  util::CancellationToken woken;
  {
    std::lock_guard lock(signal_mutex_);
    ++changes_;
    woken = std::exchange(signal_, util::CancellationToken{});
  }
  woken.cancel();
}

bool PendingChildRegistry::register_pending_child(PendingChildKey key, std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    // A second registration must not move the first one's deadline nor clear its result.
    if (entries_.contains(key)) return false;
    entries_.emplace(std::move(key), Entry{pending_children_detail::Clock::now() + timeout, std::nullopt});
  }
  announce_change();
  return true;
}

bool PendingChildRegistry::complete_pending_child(const PendingChildKey& key, PendingChildResult result) {
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.result) return false;
    found->second.result = std::move(result);
  }
  announce_change();
  return true;
}

bool PendingChildRegistry::contains(std::string_view session_key, std::string_view run_key) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(entries_, [&](const auto& e) {
    return pending_children_detail::matches(e.first, session_key, run_key);
  });
}

std::size_t PendingChildRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<PendingChild> PendingChildRegistry::find(const PendingChildKey& key) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return view(found->first, found->second);
}

PendingChildRegistry::Scan PendingChildRegistry::scan(std::string_view session_key, std::string_view run_key) {
  std::lock_guard lock(mutex_);
  Scan scan;
  for (const auto& [key, entry] : entries_) {
    if (!pending_children_detail::matches(key, session_key, run_key)) continue;
    const PendingChildState state = pending_children_detail::state_of(entry.result);
    if (state == PendingChildState::pending) {
      ++scan.pending;
      scan.earliest_deadline = std::min(scan.earliest_deadline, entry.deadline);
    } else if (state != PendingChildState::settled) {
      scan.ended = view(key, entry);
      return scan;
    }
  }
  if (scan.pending > 0) return scan;
  const auto removed = std::erase_if(entries_, [&](const auto& e) {
    return pending_children_detail::matches(e.first, session_key, run_key) &&
           pending_children_detail::state_of(e.second.result) == PendingChildState::settled;
  });
  scan.removed = pending_children_detail::clamp_count(removed);
  return scan;
}

std::uint64_t PendingChildRegistry::changes() const {
  std::lock_guard lock(signal_mutex_);
  return changes_;
}

std::optional<util::CancellationToken> PendingChildRegistry::change_signal(std::uint64_t seen) const {
  std::lock_guard lock(signal_mutex_);
  if (changes_ != seen) return std::nullopt;
  return signal_;
}

std::uint32_t count_running_jobs(std::string_view run_id) {
  return pending_children_detail::clamp_count(jobs::JobRegistry::instance().count_running_run_jobs(run_id));
}

std::uint32_t count_jobs_with_unread_output(std::string_view run_id) {
  return pending_children_detail::clamp_count(jobs::JobRegistry::instance().count_run_job_notices(run_id));
}

bool run_has_unsettled_jobs(std::string_view run_id) {
  return count_running_jobs(run_id) > 0 || count_jobs_with_unread_output(run_id) > 0;
}

boost::asio::awaitable<PendingChildOutcome> settle_pending_children(PendingChildWait wait) {
  namespace d = pending_children_detail;
  if (!wait.run) {
    if (wait.pending_children_flag) co_return ChildWaitError{std::string(kChildWaitNeedsRun)};
    co_return ChildrenSettledCount{0};
  }
  const util::CancellationToken cancel = wait.cancel.value_or(util::CancellationToken{});
  const auto& keys = *wait.run;
  PendingChildRegistry& registry = *wait.registry;
  std::uint32_t settled = 0;
  if (registry.contains(keys.session_id, keys.run_id)) {
    for (;;) {
      const std::uint64_t seen = registry.changes();
      PendingChildRegistry::Scan scan = registry.scan(keys.session_id, keys.run_id);
      if (scan.ended) {
        if (scan.ended->state == PendingChildState::failed) {
          co_return ChildFailed{std::move(scan.ended->child_id), std::move(scan.ended->error)};
        }
        co_return ChildrenCancelled{};
      }
      if (scan.pending == 0) {
        settled = scan.removed;
        break;
      }
      if (d::Clock::now() >= scan.earliest_deadline) co_return ChildrenTimedOut{scan.pending};
      auto change = registry.change_signal(seen);
      if (!change) continue;  // changed while scanning: look again
      if (cancel.is_cancelled()) co_return ChildrenCancelled{};
      auto waiting = d::wait_for_change(cancel, *change, scan.earliest_deadline);
      if (co_await std::move(waiting)) co_return ChildrenCancelled{};
    }
  }
  auto jobs = d::settle_jobs(wait, cancel, settled);
  co_return co_await std::move(jobs);
}

}  // namespace hadrel::app::agent_loop
