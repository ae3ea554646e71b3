// Speed and memory of the stdio host: in-process dispatch of `health`, and the
// real binary over pipes measured beside a bare line-echo program (the floor).
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <device_agent/dispatch.hpp>
#include <hadrel_lib/host/agent_backend.hpp>

#include "child_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tolvane::testing::ChildOptions;
using tolvane::testing::ChildProcess;
using tolvane::testing::TempDir;

constexpr const char* kHealth = R"({"jsonrpc":"2.0","id":1,"method":"health"})";

TempDir& bench_data_dir() {
  static TempDir dir;
  return dir;
}

std::unique_ptr<ChildProcess> start_program(const char* program) {
  ChildOptions options;
  options.program = program;
  options.env = {{"HADREL_DATA_DIR", bench_data_dir().path()}};
  options.unset_env = {"HADREL_STDIO_TOKEN", "HADREL_REQUIRE_HOST_TOKEN"};
  auto child = std::make_unique<ChildProcess>(options);
  return child;
}

std::unique_ptr<ChildProcess> start_core() {
  auto core = start_program(TOLVANE_CORE_BIN);
  if (!core->read_line()) throw std::runtime_error("tolvane-core did not announce itself");
  return core;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto idx = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[idx];
}

// Frame decode, dispatch and encode of `health`, in process.
void BM_HealthDecodeDispatchEncode(benchmark::State& state) {
  auto backend = std::make_shared<hadrel::app::AgentBackend>(hadrel::app::AgentBackendConfig{"/tmp/bench", {}, {}, nullptr});
  boost::asio::io_context io;
  std::string out;
  for (auto _ : state) {
    auto request = hadrel::device_agent::deserialize_rpc_request(kHealth);
    boost::asio::co_spawn(
        io,
        [&, req = std::move(*request)]() mutable -> boost::asio::awaitable<void> {
          auto op = hadrel::device_agent::dispatch_stdio_rpc(std::move(req), backend);
          auto outcome = co_await std::move(op);
          out.clear();
          hadrel::device_agent::encode_rpc_response(outcome.response, out);
        },
        boost::asio::detached);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HealthDecodeDispatchEncode);

// One request, one answer, repeated: latency of a round trip through the pipes.
void round_trip(benchmark::State& state, ChildProcess& child) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    child.write_line(kHealth);
    if (!child.read_line()) {
      state.SkipWithError("no answer");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
}

void BM_RoundTripEchoFloor(benchmark::State& state) {
  auto echo = start_program(LINE_ECHO_BIN);
  round_trip(state, *echo);
}
BENCHMARK(BM_RoundTripEchoFloor)->Iterations(20000)->UseRealTime();

void BM_RoundTripCoreHealth(benchmark::State& state) {
  auto core = start_core();
  round_trip(state, *core);
}
BENCHMARK(BM_RoundTripCoreHealth)->Iterations(20000)->UseRealTime();

// Many requests in flight: a writer thread feeds the pipe while answers are read.
void pipelined(benchmark::State& state, ChildProcess& child) {
  const int batch = static_cast<int>(state.range(0));
  std::string frames;
  for (int i = 0; i < 256; ++i) frames += std::string(kHealth) + "\n";
  for (auto _ : state) {
    std::thread writer([&] {
      for (int sent = 0; sent < batch; sent += 256) child.write(frames);
    });
    for (int got = 0; got < batch; ++got) {
      if (!child.read_line()) {
        state.SkipWithError("no answer");
        break;
      }
    }
    writer.join();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_PipelinedEchoFloor(benchmark::State& state) {
  auto echo = start_program(LINE_ECHO_BIN);
  pipelined(state, *echo);
}
BENCHMARK(BM_PipelinedEchoFloor)->Arg(51200)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PipelinedCoreHealth(benchmark::State& state) {
  auto core = start_core();
  pipelined(state, *core);
}
BENCHMARK(BM_PipelinedCoreHealth)->Arg(51200)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Process start to event.ready on an existing data directory.
void BM_StartToReady(benchmark::State& state) {
  start_core();  // lays out the data directory first
  for (auto _ : state) {
    auto core = start_program(TOLVANE_CORE_BIN);
    if (!core->read_line()) state.SkipWithError("no event.ready");
    state.PauseTiming();
    core->close_stdin();
    core->wait_exit();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToReady)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

// Resident memory of an idle core after it announced itself.
void BM_IdleResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    auto core = start_core();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ifstream status("/proc/" + std::to_string(core->pid()) + "/status");
    std::string line;
    double kib = 0;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) kib = std::stod(line.substr(6));
    }
    state.counters["rss_MiB"] = kib / 1024.0;
  }
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
