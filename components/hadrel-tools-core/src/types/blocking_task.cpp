#include <hadrel_tools_core/types/blocking_task.hpp>

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hadrel_util/runtime.hpp>

namespace hadrel::tools_core {

namespace blocking_task_detail {

boost::asio::awaitable<ToolOutput> run_job(BlockingToolJob job) { co_return job(); }

}  // namespace blocking_task_detail

boost::asio::awaitable<std::expected<ToolOutput, std::string>> run_blocking_tool_job(BlockingToolJob job) {
  std::string failure;
  try {
    util::Runtime* runtime = util::Runtime::current();
    if (runtime == nullptr) co_return job();
    co_return co_await boost::asio::co_spawn(runtime->blocking_executor(), blocking_task_detail::run_job(std::move(job)),
                                             boost::asio::use_awaitable);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return std::unexpected(std::move(failure));
}

}  // namespace hadrel::tools_core
