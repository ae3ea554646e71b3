#include <device_agent/serve_loop.hpp>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <device_agent/dispatch.hpp>
#include <device_agent/event_writer.hpp>
#include <device_agent/exit_signal.hpp>
#include <device_agent/frame_reader.hpp>
#include <device_agent/output_writer.hpp>
#include <device_agent/rpc_envelope.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/notify.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/thread_name.hpp>

#include "input_source.hpp"
#include "task_set.hpp"

namespace hadrel::device_agent {
// Named rather than anonymous: coroutine frames hold these types, and unity
// builds would otherwise give the frames internal-linkage members.
namespace serve_loop_detail {

using Clock = std::chrono::steady_clock;

// Counting semaphore whose permits are taken without waiting.
class AdmissionPool : public std::enable_shared_from_this<AdmissionPool> {
 public:
  explicit AdmissionPool(std::size_t permits) : available_(static_cast<std::ptrdiff_t>(permits)) {}

  class Permit {
   public:
    explicit Permit(std::shared_ptr<AdmissionPool> pool) : pool_(std::move(pool)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    ~Permit() {
      if (pool_) pool_->available_.fetch_add(1);
    }

   private:
    std::shared_ptr<AdmissionPool> pool_;
  };

  std::optional<Permit> try_acquire() {
    auto current = available_.load();
    while (current > 0) {
      if (available_.compare_exchange_weak(current, current - 1)) return Permit(shared_from_this());
    }
    return std::nullopt;
  }

 private:
  std::atomic<std::ptrdiff_t> available_;
};

struct ServeShared {
  std::shared_ptr<StdioBackend> backend;
  std::shared_ptr<OutputWriter> writer;
  std::shared_ptr<StdioExitSignal> exit_signal;
};

// The answer of a request whose handler panicked; the panic is logged.
RpcResponse panic_response(std::optional<RequestId> id, std::string_view payload) {
  hadrel::util::logger("tolvane::panic")
      ->error("panic thread={} location=stdio-request-task payload={}", hadrel::util::current_thread_name(), payload);
  return stdio_error_response(std::move(id), rpc_error_handler_panicked());
}

boost::asio::awaitable<void> request_task(RpcRequest request, AdmissionPool::Permit permit, bool shutdown_flag,
                                          ServeShared shared, TaskSet::AbortFlag aborted) {
  if (aborted->load()) co_return;  // aborted before it started
  const auto id = request.id;
  std::optional<RpcResponse> response;
  std::string panic_text;
  try {
    auto op = dispatch_stdio_rpc(std::move(request), shared.backend);
    auto outcome = co_await std::move(op);
    response = std::move(outcome.response);
  } catch (const std::exception& e) {
    panic_text = e.what();
  } catch (...) {
    panic_text = "non-string panic payload";
  }
  if (aborted->load()) co_return;
  const bool panicked = !response.has_value();
  if (panicked) response = panic_response(id, panic_text);
  // The permit goes back once the answer holds the output, before its bytes
  // are written: a client that sends its next request as soon as it reads an
  // answer keeps within the pool. Answers waiting for the output still hold
  // theirs, so at most one batch of answers is in flight beyond the pool.
  auto held = std::make_shared<std::optional<AdmissionPool::Permit>>(std::move(permit));
  // Named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto write = write_stdio_frame(*shared.writer, *response, [held] { held->reset(); });
  auto written = co_await std::move(write);
  if (!written) {
    raise_stdio_exit(*shared.exit_signal, StdioExitReason::ResponseWriteFailure, written.error().kind);
  } else if (shutdown_flag && !panicked) {
    raise_stdio_exit(*shared.exit_signal, StdioExitReason::ControlShutdown, std::nullopt);
  }
  held->reset();  // when encoding failed
}

boost::asio::awaitable<void> event_writer_task(HostEventBus::Receiver events, std::shared_ptr<WriterStopSignal> stop,
                                               std::shared_ptr<OutputWriter> writer,
                                               std::shared_ptr<StdioExitSignal> exit_signal) {
  auto op = run_stdio_event_writer(std::move(events), std::move(stop), *writer, *exit_signal);
  co_await std::move(op);
}

// While more input waits, admitted requests are handed over in groups of this
// many, and answers given at once go to the output in batches of this many.
constexpr std::size_t kStartGroup = 8;
constexpr std::size_t kAnswerBatch = 16;

// The host token comparison must not reveal how much of a guess was right.
bool token_matches(std::string_view expected, std::string_view given) noexcept {
  unsigned char diff = expected.size() == given.size() ? 0 : 1;
  const std::size_t n = given.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto e = static_cast<unsigned char>(i < expected.size() ? expected[i] : 0);
    diff |= static_cast<unsigned char>(e ^ static_cast<unsigned char>(given[i]));
  }
  return diff == 0;
}

bool request_carries_token(const RpcRequest& request, const std::optional<std::string>& token) {
  if (!token) return false;
  const auto given = request.params.string_member("hostToken");
  return given && token_matches(*token, *given);
}

}  // namespace serve_loop_detail
using namespace serve_loop_detail;

bool host_token_required_value(std::string_view value) {
  const auto v = hadrel::util::ascii_lower(hadrel::util::trim_unicode(value));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

HostTokenConfig read_host_token_config() {
  HostTokenConfig config;
  if (auto token = hadrel::util::env_var("HADREL_STDIO_TOKEN"); token && hadrel::util::is_valid_utf8(*token)) {
    const auto trimmed = hadrel::util::trim_unicode(*token);
    if (!trimmed.empty()) config.token = std::string(trimmed);
  }
  if (auto required = hadrel::util::env_var("HADREL_REQUIRE_HOST_TOKEN"); required && hadrel::util::is_valid_utf8(*required)) {
    config.required = host_token_required_value(*required);
  }
  return config;
}

bool classify_control_method(std::string_view method, const RpcParams& params) {
  static constexpr std::string_view kControl[] = {"agent.stop", "question.answer", "approval.resolve",
                                                  "conversation.stop", "system.shutdown"};
  static constexpr std::string_view kControlCommands[] = {
      "browser.resolve",   "browser_resolve",   "location.resolve",  "location_resolve",
      "host.tool.resolve", "host_tool_resolve", "conversation_stop"};
  if (std::find(std::begin(kControl), std::end(kControl), method) != std::end(kControl)) return true;
  if (method != "command.invoke") return false;
  const auto command = params.string_member("command");
  return command &&
         std::find(std::begin(kControlCommands), std::end(kControlCommands), *command) != std::end(kControlCommands);
}

namespace serve_loop_detail {

// The state of one serving, from event.ready to the end of the drain. The
// loop's state is touched by the loop's thread until it ends and by the
// serving coroutine after that; the shared parts guard themselves.
class StdioServer {
 public:
  StdioServer(boost::asio::any_io_executor ex, std::shared_ptr<StdioBackend> backend, ServeOptions options,
              std::shared_ptr<OutputWriter> writer)
      : ex_(ex),
        options_(std::move(options)),
        writer_(std::move(writer)),
        input_(std::make_shared<InputSource>(options_.input_fd)),
        exit_signal_(std::make_shared<StdioExitSignal>([input = std::weak_ptr(input_)] {
          if (auto source = input.lock()) source->wake();
        })),
        stop_(std::make_shared<WriterStopSignal>()),
        shared_{std::move(backend), writer_, exit_signal_},
        token_verified_(!options_.host_token.has_value()),
        control_pool_(std::make_shared<AdmissionPool>(options_.control_permits)),
        ordinary_pool_(std::make_shared<AdmissionPool>(options_.ordinary_permits)),
        requests_(ex),
        writer_tasks_(ex),
        grace_(options_.drain_grace),
        loop_ended_(std::make_shared<hadrel::util::Notify>(ex)) {}

  // Serving given up before the loop ended (the runtime stops): the loop's
  // thread is told to end and joined.
  ~StdioServer() {
    {
      std::lock_guard guard(end_mutex_);
      abandoned_.store(true);
    }
    input_->wake();
    if (loop_thread_.joinable()) loop_thread_.join();
  }
  StdioServer(const StdioServer&) = delete;
  StdioServer& operator=(const StdioServer&) = delete;

  void start(HostEventBus& events) {
    auto subscription = std::make_shared<HostEventBus::Receiver>(events.subscribe(ex_));
    writer_waker_ = subscription->waker();
    writer_tasks_.spawn([subscription, stop = stop_, writer = writer_, exit = exit_signal_](TaskSet::AbortFlag) {
      return event_writer_task(std::move(*subscription), stop, writer, exit);
    });
  }

  // Runs the read loop on a thread of its own until serving must end. The
  // thread reads standard input itself and answers what needs no task, so a
  // request of that kind costs that one thread a wait, a read and a write,
  // with no hand-over between threads; everything else runs on the runtime.
  boost::asio::awaitable<void> serve_input() {
    loop_thread_ = std::thread([this] {
      hadrel::util::set_current_thread_name("hadrel-stdin");
      try {
        read_loop();
      } catch (...) {
        loop_failure_ = std::current_exception();
      }
      // Told on the runtime, and only while serving still waits for it: a
      // runtime being torn down destroys the serving instead.
      std::lock_guard guard(end_mutex_);
      if (!abandoned_.load()) boost::asio::post(ex_, [ended = loop_ended_] { ended->notify(); });
    });
    co_await loop_ended_->wait();
    loop_thread_.join();
    if (loop_failure_) std::rethrow_exception(loop_failure_);
  }

  // Judges frames in input order until serving must end. Admitted requests
  // are handed to the runtime, each as a task of its own, in groups: when the
  // loop is about to wait for input, or when a group is full while more input
  // waits. The loop runs only requests that cannot wait for anything; their
  // answers go out in batches at the same moments.
  void read_loop() {
    for (;;) {
      if (abandoned_.load()) return;
      if (auto recorded = exit_signal_->value()) {
        if (recorded->reason != StdioExitReason::ControlShutdown) {
          loop_error_ = IoError{recorded->kind.value_or(IoKind::Other), "stdio output failed"};
        }
        break;
      }
      auto input = input_->try_next();
      if (!input) {
        hand_over();
        input_->wait();
        continue;
      }
      if (admitted_.size() >= kStartGroup) hand_over();
      if (!handle_input(std::move(*input))) break;
    }
    hand_over();
  }

  // Running requests and the event writer get the grace; after an error they are aborted at once.
  boost::asio::awaitable<std::expected<void, IoError>> drain() {
    bool drained = false;
    if (!loop_error_) {
      const auto deadline = Clock::now() + grace_;
      if (co_await requests_.wait_empty(deadline)) {
        stop_->stopped.store(true);
        writer_waker_->notify();
        drained = co_await writer_tasks_.wait_empty(deadline);
      }
    }
    if (!drained) {
      requests_.abort_all();
      writer_tasks_.abort_all();
      // Aborted tasks end at their next wait; every wait of theirs is bounded.
      const auto deadline = Clock::now() + options_.writer_call_bound;
      co_await requests_.wait_empty(deadline);
      co_await writer_tasks_.wait_empty(deadline);
    }
    if (loop_error_) co_return std::unexpected(std::move(*loop_error_));
    if (auto recorded = exit_signal_->value(); recorded && recorded->reason != StdioExitReason::ControlShutdown) {
      co_return std::unexpected(IoError{recorded->kind.value_or(IoKind::Other), "stdio output failed"});
    }
    co_return std::expected<void, IoError>{};
  }

 private:
  // False when serving must end.
  bool handle_input(FrameEvent input) {
    if (std::holds_alternative<InputEof>(input)) {
      print_stdio_exit_line("eof", std::nullopt);
      return false;
    }
    if (auto* failed = std::get_if<InputReadError>(&input)) {
      print_stdio_exit_line("readFailure", failed->error.kind);
      loop_error_ = failed->error;
      return false;
    }
    if (std::holds_alternative<FrameOversized>(input)) return answer(std::nullopt, rpc_error_frame_too_large());
    if (std::holds_alternative<FrameInvalidUtf8>(input)) return answer(std::nullopt, rpc_error_invalid_utf8());

    const auto& text = std::get<InputFrame>(input).text;
    if (hadrel::util::is_blank(text)) return true;
    auto decoded = deserialize_rpc_request(text);
    if (!decoded) return answer(peek_request_id(text), rpc_error_decode(std::move(decoded.error())));
    if (!decoded->id) return answer(std::nullopt, rpc_error_null_id());
    return admit(std::move(*decoded));
  }

  bool admit(RpcRequest request) {
    if (!token_verified_) {
      if (!request_carries_token(request, options_.host_token)) return answer(request.id, rpc_error_token_required());
      token_verified_ = true;
    }
    auto& pool = classify_control_method(request.method, request.params) ? control_pool_ : ordinary_pool_;
    auto permit = pool->try_acquire();
    if (!permit && !answers_.empty()) {
      // Answers waiting in the batch still hold permits of their own.
      write_answers();
      permit = pool->try_acquire();
    }
    if (!permit) return answer(request.id, rpc_error_overloaded());

    const bool shutdown_flag = request.method == "system.shutdown" && request.jsonrpc == "2.0";
    if (!shutdown_flag && answered_at_once(request, *permit)) return true;
    admitted_.push_back([req = std::make_shared<RpcRequest>(std::move(request)),
                         held = std::make_shared<std::optional<AdmissionPool::Permit>>(std::move(permit)), shutdown_flag,
                         shared = shared_](TaskSet::AbortFlag aborted) mutable {
      return request_task(std::move(*req), std::move(**held), shutdown_flag, shared, std::move(aborted));
    });
    if (shutdown_flag) {
      print_stdio_exit_line(stdio_exit_reason_name(StdioExitReason::ControlShutdown), std::nullopt);
      grace_ += options_.shutdown_grace_step;
    }
    return true;
  }

  // A request the dispatcher answers without waiting (health, for one) is
  // answered here, on the loop's thread: no task to start, no thread to wake.
  // Its answer joins the batch that hand_over() writes; the loop never waits
  // for another writer.
  bool answered_at_once(const RpcRequest& request, AdmissionPool::Permit& permit) {
    std::optional<RpcResponse> response;
    try {
      auto now = dispatch_stdio_rpc_now(request, *shared_.backend);
      if (!now) return false;
      response = std::move(now->response);
    } catch (const std::exception& e) {
      response = panic_response(request.id, e.what());
    } catch (...) {
      response = panic_response(request.id, "non-string panic payload");
    }
    // Requests admitted before this one have not finished: their tasks start
    // first, so that answers still leave in the order their handlers finish.
    if (!admitted_.empty()) hand_over();
    std::string body;
    body.reserve(256);
    if (!encode_rpc_response(*response, body)) {
      raise_stdio_exit(*exit_signal_, StdioExitReason::ResponseWriteFailure, IoKind::Other);
      return true;
    }
    answer_permits_.push_back(std::move(permit));
    spent_.push_back(std::move(*response));
    answers_.push_back(OutputWriter::DetachedFrame{
        std::move(body), [exit = exit_signal_](const WriteResult& written) {
          if (!written) raise_stdio_exit(*exit, StdioExitReason::ResponseWriteFailure, written.error().kind);
        }});
    if (answers_.size() >= kAnswerBatch) write_answers();
    return true;
  }

  // The permits go back once the answers hold the output, as a task's does:
  // a client that sends its next request as soon as it reads an answer keeps
  // within the pool even when another thread writes the bytes.
  void write_answers() {
    if (!answers_.empty()) writer_->write_frames_detached(answers_);
    answer_permits_.clear();
    spent_.clear();
  }

  // Writes the batch of answers, then hands the admitted requests to the runtime.
  void hand_over() {
    write_answers();
    if (admitted_.empty()) return;
    requests_.spawn_all(std::move(admitted_));
    admitted_.clear();
  }

  // Writes an error answer of the loop itself, before the next frame is read;
  // a failed write ends serving.
  bool answer(std::optional<RequestId> id, RpcError error) {
    hand_over();  // the write may wait; what was admitted before it runs meanwhile
    const auto written = write_stdio_frame_blocking(*writer_, stdio_error_response(std::move(id), std::move(error)));
    if (!written) loop_error_ = written.error();
    return written.has_value();
  }

  boost::asio::any_io_executor ex_;
  ServeOptions options_;
  std::shared_ptr<OutputWriter> writer_;
  std::shared_ptr<InputSource> input_;
  std::shared_ptr<StdioExitSignal> exit_signal_;
  std::shared_ptr<WriterStopSignal> stop_;
  std::shared_ptr<hadrel::util::Notify> writer_waker_;
  ServeShared shared_;
  bool token_verified_;
  std::shared_ptr<AdmissionPool> control_pool_;
  std::shared_ptr<AdmissionPool> ordinary_pool_;
  TaskSet requests_;
  std::vector<TaskSet::Body> admitted_;  // admitted, not started yet
  std::vector<OutputWriter::DetachedFrame> answers_;  // answered at once, not handed to the output yet
  std::vector<AdmissionPool::Permit> answer_permits_;  // held by the answers above
  // Their records, freed once the answers are out: freeing is not on the way to the output.
  std::vector<RpcResponse> spent_;
  TaskSet writer_tasks_;
  std::chrono::milliseconds grace_;
  std::optional<IoError> loop_error_;
  std::shared_ptr<hadrel::util::Notify> loop_ended_;
  std::thread loop_thread_;
  std::exception_ptr loop_failure_;
  std::mutex end_mutex_;
  std::atomic<bool> abandoned_{false};  // written under end_mutex_
};

}  // namespace serve_loop_detail
using namespace serve_loop_detail;

boost::asio::awaitable<std::expected<void, IoError>> run_stdio_serve(std::string version,
                                                                    std::shared_ptr<StdioBackend> backend,
                                                                    HostEventBus& events, ServeOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto writer = std::make_shared<OutputWriter>(options.output_fd, OutputWriter::Options{options.writer_call_bound});
  const nlohmann::json ready{{"pid", static_cast<std::uint64_t>(::getpid())}, {"protocolVersion", 1}, {"version", version}};
  auto ready_write = write_stdio_notification(*writer, "event.ready", ready);
  if (auto written = co_await std::move(ready_write); !written) {
    print_stdio_exit_line("readyWriteFailure", written.error().kind);
    co_return std::unexpected(written.error());
  }

  auto server = std::make_shared<StdioServer>(ex, std::move(backend), std::move(options), std::move(writer));
  server->start(events);
  auto loop = server->serve_input();
  co_await std::move(loop);
  auto drain = server->drain();
  co_return co_await std::move(drain);
}

}  // namespace hadrel::device_agent
