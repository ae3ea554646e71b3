// Latency of streamed text on its way to the desktop shell: from the moment
// the loopback provider writes a 16-byte text delta to the moment the
// matching `message_delta` event (a) leaves the model call's run-event sink,
// and (b) is written as an `event.agent` frame by the stdio event writer after
// the run-event publisher and the host event bus, read back from a pipe.
// Both go through the real LLM client and the real model call; 1,000 deltas
// per pass, one every millisecond. Reported as p50/p99 in milliseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <device_agent/event_writer.hpp>
#include <device_agent/exit_signal.hpp>
#include <device_agent/output_writer.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_lib/agent/run/model_call.hpp>
#include <hadrel_lib/run/run_event_publisher.hpp>
#include <hadrel_llm/llm_client.hpp>
#include <hadrel_util/runtime.hpp>

#include <fake_llm_scripts.hpp>

namespace {

namespace fake_llm = tolvane::testing::fake_llm;
namespace agent_run = hadrel::app::agent_run;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDeltas = 1000;

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// Arrival times of message_delta events, in order; waits for a count.
class Arrivals {
 public:
  void add(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    times_.push_back(at);
    changed_.notify_all();
  }
  // False when `count` arrivals did not come within ten seconds.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return times_.size() >= count; });
  }
  std::vector<Clock::time_point> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(times_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> times_;
};

// Stamps each message_delta as it leaves the model call, then passes it on.
class StampingSink final : public hadrel::agent_runtime::RunEventSink {
 public:
  StampingSink(Arrivals& arrivals, std::shared_ptr<RunEventSink> next) : arrivals_(arrivals), next_(std::move(next)) {}
  void emit(hadrel::agent_runtime::RunEvent event) override {
    if (event.kind() == hadrel::repos::RunEventKind::message_delta) arrivals_.add(Clock::now());
    if (next_) next_->emit(std::move(event));
  }
  void emit_at(hadrel::agent_runtime::RunEvent event, std::uint64_t, std::uint64_t) override {
    emit(std::move(event));
  }
  void emit_journaled(const hadrel::agent_runtime::JournaledRunEvent&) override {}

 private:
  Arrivals& arrivals_;
  std::shared_ptr<RunEventSink> next_;
};

// The loopback provider, the runtime, and the stdio event path to a pipe.
struct DeltaPath {
  fake_llm::FakeLlmServer server;
  std::unique_ptr<hadrel::util::Runtime> runtime = std::move(*hadrel::util::Runtime::create({2, 2, "bench"}));
  std::vector<Clock::time_point> written = std::vector<Clock::time_point>(kDeltas);
  Arrivals at_sink;
  Arrivals at_writer;
  std::shared_ptr<hadrel::device_agent::HostEventBus> bus =
      std::make_shared<hadrel::device_agent::HostEventBus>(hadrel::device_agent::kHostEventCapacity);
  std::shared_ptr<hadrel::app::RunEventPublisher> publisher = std::make_shared<hadrel::app::RunEventPublisher>(bus);
  int pipe_fds[2] = {-1, -1};
  std::unique_ptr<hadrel::device_agent::OutputWriter> writer;
  std::shared_ptr<hadrel::device_agent::WriterStopSignal> stop =
      std::make_shared<hadrel::device_agent::WriterStopSignal>();
  hadrel::device_agent::StdioExitSignal exit_signal;
  std::shared_ptr<hadrel::util::Notify> writer_waker;
  std::atomic<bool> writer_done{false};
  std::thread reader;

  DeltaPath() {
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    writer = std::make_unique<hadrel::device_agent::OutputWriter>(pipe_fds[1]);
    auto receiver = bus->subscribe(runtime->executor());
    writer_waker = receiver.waker();
    boost::asio::co_spawn(runtime->executor(),
                          hadrel::device_agent::run_stdio_event_writer(std::move(receiver), stop, *writer, exit_signal),
                          [this](std::exception_ptr) { writer_done = true; });
    reader = std::thread([this] { read_frames(); });
  }

  ~DeltaPath() {
    stop->stopped = true;
    writer_waker->notify();
    while (!writer_done) std::this_thread::yield();
    writer.reset();  // it may hold a duplicate of the pipe's write end
    ::close(pipe_fds[1]);
    reader.join();
    ::close(pipe_fds[0]);
  }

  void read_frames() {
    std::string buffer;
    char chunk[65536];
    while (true) {
      const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
      if (n <= 0) return;
      const auto now = Clock::now();
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
        if (std::string_view(buffer).substr(start, end - start).find("\"message_delta\"") != std::string_view::npos) {
          at_writer.add(now);
        }
      }
      buffer.erase(0, start);
    }
  }

  // One model call streaming kDeltas deltas; the sample latencies of both measuring points.
  bool stream_once(std::vector<double>& to_sink_ms, std::vector<double>& to_writer_ms) {
    fake_llm::FakeReply reply;
    for (std::size_t i = 0; i < kDeltas; ++i) reply.chunks.push_back(fake_llm::chat_text_chunk("0123456789abcdef"));
    reply.chunks.push_back(fake_llm::chat_finish());
    reply.chunk_delay = std::chrono::milliseconds(1);
    reply.before_chunk_write = [this](std::size_t i) {
      if (i < kDeltas) written[i] = Clock::now();
    };
    server.script(fake_llm::kChatPath, {reply});

    agent_run::ModelCallContext context;
    context.run_id = "bench-run";
    context.session_id = "bench-session";
    context.sink = std::make_shared<StampingSink>(at_sink, publisher);
    context.services.client = std::make_shared<hadrel::agent_core::BlockingPoolModelClient>(
        hadrel::llm::build_llm_http_client(), runtime->blocking_executor());
    agent_run::ModelCallRequest request;
    request.messages = {hadrel::llm::llm_message_new("user", "stream")};
    hadrel::agent_core::ModelSelection route;
    route.provider_id = route.provider.id = "bench";
    route.provider_name = route.provider.name = "Bench";
    route.model_id = route.provider.model = "bench-model";
    route.provider.base_url = server.url("/v1");
    route.provider.api_key = "sk-bench";
    route.provider.api_style = hadrel::types::ApiStyle::chat;
    std::vector<hadrel::agent_core::ModelSelection> candidates = {route};

    auto result = runtime->block_on(agent_run::stream_with_failover(context, request, candidates));
    if (!result || !at_sink.wait_for(kDeltas) || !at_writer.wait_for(kDeltas)) return false;
    const auto sink_times = at_sink.take();
    const auto writer_times = at_writer.take();
    for (std::size_t i = 0; i < kDeltas; ++i) {
      to_sink_ms.push_back(std::chrono::duration<double, std::milli>(sink_times[i] - written[i]).count());
      to_writer_ms.push_back(std::chrono::duration<double, std::milli>(writer_times[i] - written[i]).count());
    }
    return sink_times.size() == kDeltas && writer_times.size() == kDeltas;
  }
};

void BM_TextDeltaToShell(benchmark::State& state) {
  DeltaPath path;
  std::vector<double> to_sink;
  std::vector<double> to_writer;
  for (auto _ : state) {
    if (!path.stream_once(to_sink, to_writer)) {
      state.SkipWithError("the stream did not deliver every delta");
      break;
    }
  }
  state.counters["sink_p50_ms"] = percentile(to_sink, 0.50);
  state.counters["sink_p99_ms"] = percentile(to_sink, 0.99);
  state.counters["writer_p50_ms"] = percentile(to_writer, 0.50);
  state.counters["writer_p99_ms"] = percentile(to_writer, 0.99);
  state.counters["deltas"] = static_cast<double>(to_sink.size());
}
BENCHMARK(BM_TextDeltaToShell)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
