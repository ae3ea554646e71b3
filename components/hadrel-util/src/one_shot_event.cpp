#include <hadrel_util/one_shot_event.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace hadrel::util {

using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct OneShotEvent::Channel : WakeChannel {
  using WakeChannel::WakeChannel;
};

// Counts one pending wait; the last one to end drops the channel, also when
// its coroutine is destroyed with the context it waited on.
class OneShotEvent::WaiterScope {
 public:
  explicit WaiterScope(OneShotEvent& event) : event_(event) {}
  ~WaiterScope() {
    std::lock_guard lock(event_.mutex_);
    if (--event_.waiters_ == 0) event_.channel_.reset();
  }
  WaiterScope(const WaiterScope&) = delete;
  WaiterScope& operator=(const WaiterScope&) = delete;

 private:
  OneShotEvent& event_;
};

OneShotEvent::OneShotEvent() = default;
OneShotEvent::~OneShotEvent() = default;

void OneShotEvent::set() {
  std::lock_guard lock(mutex_);
  if (set_.exchange(true, std::memory_order_acq_rel)) return;
  if (channel_) channel_->close();
}

boost::asio::awaitable<void> OneShotEvent::wait() {
  if (is_set()) co_return;
  auto waiting = wait_or_aborted();
  if (co_await std::move(waiting)) co_return;
  // The channel reports its own "cancelled" code; waiters see the usual one.
  throw boost::system::system_error(boost::asio::error::operation_aborted, "wait");
}

boost::asio::awaitable<bool> OneShotEvent::wait_or_aborted() {
  if (is_set()) co_return true;
  const auto executor = co_await boost::asio::this_coro::executor;
  Channel* channel = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (set_.load(std::memory_order_relaxed)) co_return true;
    if (!channel_) channel_ = std::make_unique<Channel>(executor, 0);
    channel = channel_.get();
    ++waiters_;
  }
  const WaiterScope counted(*this);
  // Nothing is ever sent: the receive ends when set() closes the channel, or
  // when the waiter is cancelled.
  auto [ec] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec == boost::asio::experimental::error::channel_closed;
}

boost::asio::awaitable<bool> OneShotEvent::wait_for(std::chrono::steady_clock::duration timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (is_set()) co_return true;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto set = wait();
  auto expired = timer.async_wait(boost::asio::use_awaitable);
  auto race = std::move(set) || std::move(expired);
  const auto first = co_await std::move(race);
  co_return first.index() == 0;
}

}  // namespace hadrel::util
