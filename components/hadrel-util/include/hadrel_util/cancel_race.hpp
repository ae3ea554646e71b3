// A race of work against a cancellation token whose loser ends without an
// exception. For .cpp files only: it brings in Asio's parallel group.
#pragma once

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::util {
namespace cancel_race_detail {

// Both sides failed: the first failure, as the `||` operator reports it. A
// token wait cancelled through its slot counts as an aborted wait.
[[noreturn]] void throw_both_failed(std::exception_ptr first);

// The work is held on the heap, so no frame of ours destroys an awaitable
// inline (g++ 12 then warns of a mismatched delete).
template <class T>
boost::asio::awaitable<std::optional<T>> wrap_work(std::unique_ptr<boost::asio::awaitable<T>> work) {
  co_return std::optional<T>(co_await std::move(*work));
}

// The first success cancels the other side; a token wait that was itself
// cancelled counts as a failure, as a thrown abort did.
struct FirstSuccess {
  boost::asio::cancellation_type_t operator()(std::exception_ptr e, bool fired) const {
    return !e && fired ? boost::asio::cancellation_type::all : boost::asio::cancellation_type::none;
  }
  template <class U>
  boost::asio::cancellation_type_t operator()(std::exception_ptr e, U&&) const {
    return e ? boost::asio::cancellation_type::none : boost::asio::cancellation_type::all;
  }
};

// Both sides start on the caller's executor; the group ends once both have.
template <class T>
auto start_race(const boost::asio::any_io_executor& executor, const CancellationToken& token,
                std::unique_ptr<boost::asio::awaitable<T>> work) {
  namespace asio = boost::asio;
  return asio::experimental::make_parallel_group(asio::co_spawn(executor, token.cancelled_or_aborted(), asio::deferred),
                                                 asio::co_spawn(executor, wrap_work(std::move(work)), asio::deferred))
      .async_wait(FirstSuccess{}, asio::use_awaitable);
}

template <class T>
boost::asio::awaitable<std::variant<std::monostate, T>> race(CancellationToken token,
                                                             std::unique_ptr<boost::asio::awaitable<T>> work) {
  using Result = std::variant<std::monostate, T>;
  const auto executor = co_await boost::asio::this_coro::executor;
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto raced = start_race(executor, token, std::move(work));
  auto ended = co_await std::move(raced);
  const auto& order = std::get<0>(ended);
  const std::exception_ptr& ex0 = std::get<1>(ended);
  const std::exception_ptr& ex1 = std::get<3>(ended);
  std::optional<T>& r1 = std::get<4>(ended);
  const bool cancelled = !ex0 && std::get<2>(ended);
  if (order[0] == 0) {
    if (cancelled) co_return Result{std::in_place_index<0>};
    if (!ex1) co_return Result{std::in_place_index<1>, std::move(*r1)};
    throw_both_failed(ex0);
  }
  if (!ex1) co_return Result{std::in_place_index<1>, std::move(*r1)};
  if (cancelled) co_return Result{std::in_place_index<0>};
  throw_both_failed(ex1);
}

}  // namespace cancel_race_detail

// Same outcome as `token.cancelled() || work` (index 0: the token was
// cancelled first), but the token wait that loses costs no throw.
template <class T>
boost::asio::awaitable<std::variant<std::monostate, T>> race_cancellation(const CancellationToken& token,
                                                                          boost::asio::awaitable<T> work) {
  return cancel_race_detail::race(token, std::make_unique<boost::asio::awaitable<T>>(std::move(work)));
}

}  // namespace hadrel::util
