#include <hadrel_agent_runtime/reply_cell.hpp>

#include <string>

#include <boost/asio/this_coro.hpp>

#include <hadrel_agent_runtime/approval.hpp>
#include <hadrel_util/notify.hpp>

namespace hadrel::agent_runtime {

template <class T>
struct ReplyCellState {
  std::mutex mutex;
  std::optional<T> value;
  bool sent = false;
  bool sender_closed = false;
  bool receiver_closed = false;
  std::shared_ptr<util::Notify> waker;  // made by the first wait
};

template <class T>
std::optional<T> ReplySender<T>::send(T value) {
  std::shared_ptr<util::Notify> waker;
  {
    std::lock_guard guard(state_->mutex);
    if (state_->receiver_closed || state_->sent) return value;
    state_->value = std::move(value);
    state_->sent = true;
    waker = state_->waker;
  }
  if (waker) waker->notify();
  return std::nullopt;
}

template <class T>
bool ReplySender<T>::is_closed() const {
  std::lock_guard guard(state_->mutex);
  return state_->receiver_closed;
}

template <class T>
void ReplySender<T>::close() noexcept {
  if (!state_) return;
  std::shared_ptr<util::Notify> waker;
  {
    std::lock_guard guard(state_->mutex);
    state_->sender_closed = true;
    waker = state_->waker;
  }
  if (waker) waker->notify();
  state_.reset();
}

template <class T>
std::optional<T> ReplyReceiver<T>::try_take() {
  std::lock_guard guard(state_->mutex);
  return std::exchange(state_->value, std::nullopt);
}

template <class T>
bool ReplyReceiver<T>::sender_gone() const {
  std::lock_guard guard(state_->mutex);
  return state_->sender_closed && !state_->value;
}

template <class T>
boost::asio::awaitable<std::optional<T>> ReplyReceiver<T>::receive() {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<util::Notify> waker;
  {
    std::lock_guard guard(state_->mutex);
    if (!state_->waker) state_->waker = std::make_shared<util::Notify>(executor);
    waker = state_->waker;
  }
  for (;;) {
    {
      std::lock_guard guard(state_->mutex);
      if (state_->value) co_return std::exchange(state_->value, std::nullopt);
      if (state_->sender_closed) co_return std::nullopt;
    }
    co_await waker->wait();
  }
}

template <class T>
void ReplyReceiver<T>::close() noexcept {
  if (!state_) return;
  {
    std::lock_guard guard(state_->mutex);
    state_->receiver_closed = true;
  }
  state_.reset();
}

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_cell() {
  auto state = std::make_shared<ReplyCellState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

template class ReplySender<std::string>;
template class ReplyReceiver<std::string>;
template std::pair<ReplySender<std::string>, ReplyReceiver<std::string>> make_reply_cell<std::string>();
template class ReplySender<ApprovalDecision>;
template class ReplyReceiver<ApprovalDecision>;
template std::pair<ReplySender<ApprovalDecision>, ReplyReceiver<ApprovalDecision>> make_reply_cell<ApprovalDecision>();

}  // namespace hadrel::agent_runtime
