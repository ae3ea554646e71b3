#include <hadrel_util/runtime.hpp>

#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/thread_name.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

namespace hadrel::util {
namespace runtime_internal {

thread_local Runtime* current_runtime = nullptr;

constexpr const char* kBlockingThreadName = "hadrel-blocking";

// Both contexts expose shutdown() so pending handlers can be destroyed while
// both are still alive: handlers of one may hold work on the other.
class OwnedIoContext : public boost::asio::io_context {
 public:
  using boost::asio::execution_context::shutdown;
};

class OwnedThreadPool : public boost::asio::thread_pool {
 public:
  // No threads of its own: ours attach, so they carry our names.
  OwnedThreadPool() : boost::asio::thread_pool(0) {}
  using boost::asio::execution_context::shutdown;
};

std::size_t processor_count() {
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

// A handler that throws ends run(); the loop goes on serving the others.
template <class Run>
void run_until_stopped(Run run) {
  for (;;) {
    try {
      run();
      return;
    } catch (const std::exception& e) {
      write_stderr_line(fmt::format("[tolvane-core] uncaught exception on runtime thread {}: {}",
                                    current_thread_name(), e.what()));
    } catch (...) {
      write_stderr_line(fmt::format("[tolvane-core] uncaught exception on runtime thread {}", current_thread_name()));
    }
  }
}

}  // namespace runtime_internal

struct Runtime::Impl {
  runtime_internal::OwnedIoContext io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  runtime_internal::OwnedThreadPool blocking;
  std::vector<std::thread> threads;
  std::mutex shutdown_mutex;
  bool shut_down = false;  // guarded by shutdown_mutex
  std::atomic<bool> stopping{false};
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {}

Runtime::~Runtime() {
  shutdown();
  // Destroy queued handlers of both contexts before either context goes away.
  impl_->io.shutdown();
  impl_->blocking.shutdown();
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(Options options) {
  try {
    std::unique_ptr<Runtime> rt(new Runtime());
    const std::size_t workers = options.worker_threads ? options.worker_threads : runtime_internal::processor_count();
    const std::size_t blocking =
        options.blocking_threads ? options.blocking_threads : 2 * runtime_internal::processor_count();
    Runtime* self = rt.get();
    Impl* impl = rt->impl_.get();
    rt->impl_->threads.reserve(workers + blocking);
    for (std::size_t i = 0; i < workers; ++i) {
      impl->threads.emplace_back([self, impl, name = options.worker_thread_name] {
        set_current_thread_name(name);
        runtime_internal::current_runtime = self;
        runtime_internal::run_until_stopped([impl] { impl->io.run(); });
      });
    }
    for (std::size_t i = 0; i < blocking; ++i) {
      impl->threads.emplace_back([self, impl] {
        set_current_thread_name(runtime_internal::kBlockingThreadName);
        runtime_internal::current_runtime = self;
        runtime_internal::run_until_stopped([impl] { impl->blocking.attach(); });
      });
    }
    return rt;
  } catch (const std::exception& e) {
    // Threads already started are stopped and joined by the destructor.
    return std::unexpected(std::string(e.what()));
  }
}

boost::asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

boost::asio::any_io_executor Runtime::blocking_executor() const { return impl_->blocking.get_executor(); }

Runtime* Runtime::current() noexcept { return runtime_internal::current_runtime; }

void Runtime::shutdown() {
  std::lock_guard lock(impl_->shutdown_mutex);
  if (impl_->shut_down) return;
  if (runtime_internal::current_runtime == this) {
    // Joining our own thread cannot finish; this is a bug in the caller.
    write_stderr_line("[tolvane-core] runtime shut down from one of its own threads");
    std::abort();
  }
  impl_->stopping = true;
  impl_->guard.reset();
  impl_->io.stop();
  impl_->blocking.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->shut_down = true;
}

void Runtime::block_on(boost::asio::awaitable<void> task) {
  if (impl_->io.get_executor().running_in_this_thread()) {
    throw std::logic_error("block_on called on a worker thread of the runtime");
  }
  if (impl_->stopping) throw std::logic_error("block_on called after the runtime was shut down");
  std::promise<void> done;
  auto finished = done.get_future();
  boost::asio::co_spawn(impl_->io, std::move(task), [done = std::move(done)](std::exception_ptr e) mutable {
    if (e) {
      done.set_exception(std::move(e));
    } else {
      done.set_value();
    }
  });
  // A runtime shut down meanwhile destroys the handler: the broken promise ends the wait.
  finished.get();
}

}  // namespace hadrel::util
