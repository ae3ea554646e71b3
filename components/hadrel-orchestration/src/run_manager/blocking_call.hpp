// Runs blocking work (SQL, file system) on the runtime's blocking pool and
// resumes the awaiting coroutine on its own executor. Outside a runtime the
// work runs inline.
#pragma once

#include <hadrel_util/runtime.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace hadrel::orchestration::blocking_detail {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_inline(F work) {
  co_return work();
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  util::Runtime* runtime = util::Runtime::current();
  if (runtime == nullptr) co_return work();
  // Named, not a temporary in the co_await operand: g++ 12 may destroy such temporaries twice.
  auto call = boost::asio::co_spawn(runtime->blocking_executor(), call_inline(std::move(work)),
                                    boost::asio::use_awaitable);
  co_return co_await std::move(call);
}

}  // namespace hadrel::orchestration::blocking_detail
