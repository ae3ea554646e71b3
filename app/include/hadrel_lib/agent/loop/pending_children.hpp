// Child runs a run waits for, and the wait itself. A parent registers each
// child it will wait for under (session key, parent run key, child id) with a
// deadline; the child later completes its entry once with its result
// (succeeded, failed with a text, cancelled). Every registration or completion
// raises a change counter and wakes the waiters. The wait lets the pending
// children of a run leave the pending state, removes the settled ones, then
// gives the run's background jobs a bounded time to finish.
//
// PendingChildRegistry is safe for concurrent use; its lock is never held
// across a suspension, nor while waiters are woken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::app::agent_loop {

// The state of an entry as the wait reads it: pending while its result is empty.
enum class PendingChildState : std::uint8_t { pending, settled, failed, cancelled };

struct PendingChildKey {
  std::string session_key;
  std::string run_key;
  std::string child_id;
  bool operator==(const PendingChildKey&) const = default;
};

// What a child delivers: it succeeded, failed with a text, or was cancelled.
struct PendingChildResult {
  enum class Kind : std::uint8_t { succeeded, failed, cancelled };
  Kind kind = Kind::succeeded;
  std::string error;  // failed only
  static PendingChildResult succeeded() { return {}; }
  static PendingChildResult failed(std::string text) { return {Kind::failed, std::move(text)}; }
  static PendingChildResult cancelled() { return {Kind::cancelled, {}}; }
};

struct PendingChild {
  std::string session_key;
  std::string run_key;
  std::string child_id;
  PendingChildState state = PendingChildState::pending;
  std::chrono::steady_clock::time_point deadline{};  // applies while pending
  std::string error;                                 // failed only
};

class PendingChildRegistry {
 public:
  // The process-shared registry, created on first use.
  static PendingChildRegistry& shared();

  // Adds the child with an empty result and the deadline now + timeout, then
  // wakes every waiter; false (nothing changed) when the key is registered already.
  bool register_pending_child(PendingChildKey key, std::chrono::milliseconds timeout);
  // Stores the result of a registered child whose result is still empty, then
  // wakes every waiter; false (the result dropped) for an unknown or completed key.
  bool complete_pending_child(const PendingChildKey& key, PendingChildResult result);

  bool contains(std::string_view session_key, std::string_view run_key) const;
  std::size_t size() const;
  // The entry of a key, as the wait would read it.
  std::optional<PendingChild> find(const PendingChildKey& key) const;

  // What one scan of a run's entries found.
  struct Scan {
    std::uint32_t pending = 0;
    std::chrono::steady_clock::time_point earliest_deadline = std::chrono::steady_clock::time_point::max();
    std::optional<PendingChild> ended;  // the first failed or cancelled entry met
    std::uint32_t removed = 0;          // settled entries removed when nothing was pending
  };
  Scan scan(std::string_view session_key, std::string_view run_key);
  std::uint64_t changes() const;
  // A token cancelled at the next change after `seen`; none when a change already came.
  std::optional<util::CancellationToken> change_signal(std::uint64_t seen) const;

 private:
  struct KeyHash {
    std::size_t operator()(const PendingChildKey& key) const noexcept;
  };
  struct Entry {
    std::chrono::steady_clock::time_point deadline{};
    std::optional<PendingChildResult> result;  // empty while pending
  };
  static PendingChild view(const PendingChildKey& key, const Entry& entry);
  // Counts the change and wakes the waiters; called after the lock is released.
  void announce_change();

  mutable std::mutex mutex_;  // guards the map only
  std::unordered_map<PendingChildKey, Entry, KeyHash> entries_;
  // The change counter and the token its waiters hold; a change cancels the token.
  mutable std::mutex signal_mutex_;
  std::uint64_t changes_ = 0;
  util::CancellationToken signal_;
};

struct ChildrenSettledCount {
  std::uint32_t settled = 0;
};
struct ChildrenTimedOut {
  std::uint32_t pending = 0;
};
struct ChildFailed {
  std::string child_id;
  std::string error;
};
struct ChildrenCancelled {};
struct ChildWaitError {
  std::string message;
};
using PendingChildOutcome =
    std::variant<ChildrenSettledCount, ChildrenTimedOut, ChildFailed, ChildrenCancelled, ChildWaitError>;

inline constexpr std::string_view kChildWaitNeedsRun = "pending child settlement requires run parameters";

// Counts over the process-wide job registry for one run id.
std::uint32_t count_running_jobs(std::string_view run_id);
std::uint32_t count_jobs_with_unread_output(std::string_view run_id);
bool run_has_unsettled_jobs(std::string_view run_id);

struct PendingChildWait {
  struct RunKeys {
    std::string session_id;
    std::string run_id;
  };
  std::optional<RunKeys> run;  // none: the run's parameters are missing
  bool pending_children_flag = false;
  std::optional<util::CancellationToken> cancel;
  PendingChildRegistry* registry = &PendingChildRegistry::shared();
  std::function<std::uint32_t(std::string_view)> running_jobs = count_running_jobs;
  std::function<std::uint32_t(std::string_view)> unread_jobs = count_jobs_with_unread_output;
  std::chrono::milliseconds job_budget{60'000};
  std::chrono::milliseconds job_poll{50};
};

boost::asio::awaitable<PendingChildOutcome> settle_pending_children(PendingChildWait wait);

}  // namespace hadrel::app::agent_loop
