#include <hadrel_util/cancellation_token.hpp>

#include <hadrel_util/cancel_race.hpp>
#include <hadrel_util/one_shot_event.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace hadrel::util {

struct CancellationToken::State {
  OneShotEvent event;
  std::mutex mutex;
  std::vector<std::weak_ptr<State>> children;  // guarded by mutex
  std::size_t prune_at = 16;                   // guarded by mutex
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->event.is_set()) {
      // Children that were dropped are pruned now and then so the list stays bounded.
      if (state_->children.size() >= state_->prune_at) {
        std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
        state_->prune_at = std::max<std::size_t>(16, state_->children.size() * 2);
      }
      state_->children.push_back(child);
      return CancellationToken(std::move(child));
    }
  }
  child->event.set();
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->event.is_set()) return;
    state_->event.set();
    children.swap(state_->children);
  }
  for (const auto& weak : children) {
    if (auto child = weak.lock()) CancellationToken(std::move(child)).cancel();
  }
}

bool CancellationToken::is_cancelled() const noexcept { return state_->event.is_set(); }

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  return wait_cancelled(state_);
}

boost::asio::awaitable<void> CancellationToken::wait_cancelled(std::shared_ptr<State> state) {
  co_await state->event.wait();
}

boost::asio::awaitable<bool> CancellationToken::cancelled_or_aborted() const {
  return wait_cancelled_or_aborted(state_);
}

boost::asio::awaitable<bool> CancellationToken::wait_cancelled_or_aborted(std::shared_ptr<State> state) {
  auto waiting = state->event.wait_or_aborted();
  co_return co_await std::move(waiting);
}

}  // namespace hadrel::util

namespace hadrel::util::cancel_race_detail {

void throw_both_failed(std::exception_ptr first) {
  if (!first) first = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted, "wait"));
  throw boost::asio::multiple_exceptions(std::move(first));
}

}  // namespace hadrel::util::cancel_race_detail
