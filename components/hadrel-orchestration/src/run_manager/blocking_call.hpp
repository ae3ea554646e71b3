// Runs blocking work (SQL, file system) on the runtime's blocking pool and
// resumes the awaiting coroutine on its own executor. Outside a runtime the
// work runs inline.
#pragma once

#include <hadrel_util/runtime.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <utility>

namespace hadrel::orchestration::blocking_detail {

// The work travels type-erased, so no coroutine frame holds a closure type
// (closures have no linkage, and unity builds warn about frames that hold one).
template <class R>
boost::asio::awaitable<R> call_inline(std::move_only_function<R()> work) {
  co_return work();
}

template <class R>
boost::asio::awaitable<R> run_blocking(std::move_only_function<R()> work) {
  util::Runtime* runtime = util::Runtime::current();
  if (runtime == nullptr) co_return work();
  // Named, not a temporary in the co_await operand: g++ 12 may destroy such temporaries twice.
  auto call = boost::asio::co_spawn(runtime->blocking_executor(), call_inline(std::move(work)),
                                    boost::asio::use_awaitable);
  co_return co_await std::move(call);
}

}  // namespace hadrel::orchestration::blocking_detail
