#include <hadrel_util/notify.hpp>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace hadrel::util {

struct Notify::Impl {
  explicit Impl(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Notify::Notify(const boost::asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}
Notify::~Notify() = default;

void Notify::notify() noexcept {
  // A full channel already holds a permit; one is enough.
  (void)impl_->channel.try_send(boost::system::error_code{});
}

boost::asio::awaitable<void> Notify::wait() {
  co_await impl_->channel.async_receive(boost::asio::use_awaitable);
}

}  // namespace hadrel::util
