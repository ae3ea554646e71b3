// Speed and memory of the stdio host: in-process dispatch of `health`, and the
// real binary over pipes measured in the same run beside a bare line-echo
// program (the floor), with the ratios to it.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <device_agent/dispatch.hpp>
#include <hadrel_lib/host/agent_backend.hpp>

#include "child_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tolvane::testing::ChildOptions;
using tolvane::testing::ChildProcess;
using tolvane::testing::TempDir;

constexpr const char* kHealth = R"({"jsonrpc":"2.0","id":1,"method":"health"})";
constexpr std::string_view kHealthLine = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"health\"}\n";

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

// Frame decode, dispatch and encode of `health`, in process, as the read loop
// answers it: on its own thread, without a task.
void BM_HealthDecodeDispatchEncode(benchmark::State& state) {
  auto backend = std::make_shared<hadrel::app::AgentBackend>(hadrel::app::AgentBackendConfig{"/tmp/bench", {}, {}, nullptr, nullptr});
  std::string out;
  for (auto _ : state) {
    auto request = hadrel::device_agent::deserialize_rpc_request(kHealth);
    auto outcome = hadrel::device_agent::dispatch_stdio_rpc_now(*request, *backend);
    out.clear();
    hadrel::device_agent::encode_rpc_response(outcome->response, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HealthDecodeDispatchEncode);

// The same three steps one at a time, to see where a `health` answer's time goes.
void BM_HealthDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto request = hadrel::device_agent::deserialize_rpc_request(kHealth);
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_HealthDecode);

void BM_HealthDispatch(benchmark::State& state) {
  auto backend = std::make_shared<hadrel::app::AgentBackend>(hadrel::app::AgentBackendConfig{"/tmp/bench", {}, {}, nullptr, nullptr});
  const auto request = hadrel::device_agent::deserialize_rpc_request(kHealth);
  for (auto _ : state) {
    auto outcome = hadrel::device_agent::dispatch_stdio_rpc_now(*request, *backend);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_HealthDispatch);

void BM_HealthEncode(benchmark::State& state) {
  auto backend = std::make_shared<hadrel::app::AgentBackend>(hadrel::app::AgentBackendConfig{"/tmp/bench", {}, {}, nullptr, nullptr});
  const auto request = hadrel::device_agent::deserialize_rpc_request(kHealth);
  const auto outcome = hadrel::device_agent::dispatch_stdio_rpc_now(*request, *backend);
  std::string out;
  for (auto _ : state) {
    out.clear();
    hadrel::device_agent::encode_rpc_response(outcome->response, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HealthEncode);

// One request, one answer: latency of a round trip through the pipes, in µs.
std::optional<double> round_trip_us(ChildProcess& child) {
  const auto t0 = Clock::now();
  child.write_line(kHealth);
  if (!child.read_line()) return std::nullopt;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// `health` round trips to the core alternated with round trips of the same
// line through the echo floor, so that both meet the same machine; the ratios
// are the figures to watch (goals: p50 at most 1.5x, p99 at most 3x the floor).
void BM_RoundTripHealthBesideEcho(benchmark::State& state) {
  auto echo = start_program(LINE_ECHO_BIN);
  auto core = start_core();
  std::vector<double> echo_us;
  std::vector<double> core_us;
  for (auto _ : state) {
    const auto floor = round_trip_us(*echo);
    const auto served = round_trip_us(*core);
    if (!floor || !served) {
      state.SkipWithError("no answer");
      break;
    }
    echo_us.push_back(*floor);
    core_us.push_back(*served);
  }
  const double echo_p50 = percentile(echo_us, 0.50);
  const double echo_p99 = percentile(echo_us, 0.99);
  state.counters["echo_p50_us"] = echo_p50;
  state.counters["echo_p99_us"] = echo_p99;
  state.counters["core_p50_us"] = percentile(core_us, 0.50);
  state.counters["core_p99_us"] = percentile(core_us, 0.99);
  state.counters["p50_ratio"] = echo_p50 > 0 ? percentile(core_us, 0.50) / echo_p50 : 0;
  state.counters["p99_ratio"] = echo_p99 > 0 ? percentile(core_us, 0.99) / echo_p99 : 0;
}
BENCHMARK(BM_RoundTripHealthBesideEcho)->Iterations(20000)->UseRealTime();

// Answers to a pipelined run: how long it took and how many requests the
// core refused as overloaded (-32002: more in flight than its ordinary pool).
struct PipelineRun {
  double seconds = 0;
  int refused = 0;
};

bool refused_as_overloaded(const std::string& line) { return line.find("\"code\":-32002") != std::string::npos; }

// All `count` requests at once: a writer thread feeds the pipe while answers
// are read.
std::optional<PipelineRun> burst(ChildProcess& child, int count) {
  std::string frames;
  for (int i = 0; i < 256; ++i) frames += kHealthLine;
  PipelineRun run;
  const auto t0 = Clock::now();
  std::thread writer([&] {
    for (int sent = 0; sent < count; sent += 256) child.write(frames);
  });
  bool answered = true;
  for (int got = 0; got < count && answered; ++got) {
    auto line = child.read_line();
    answered = line.has_value();
    if (answered && refused_as_overloaded(*line)) ++run.refused;
  }
  writer.join();
  if (!answered) return std::nullopt;
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return run;
}

// At most `window` requests outstanding, as a client that keeps within the
// ordinary pool would: a new request for every answer.
std::optional<PipelineRun> windowed(ChildProcess& child, int count, int window) {
  PipelineRun run;
  std::string first;
  for (int i = 0; i < window && i < count; ++i) first += kHealthLine;
  const auto t0 = Clock::now();
  child.write(first);
  int sent = std::min(window, count);
  for (int got = 0; got < count; ++got) {
    auto line = child.read_line();
    if (!line) return std::nullopt;
    if (refused_as_overloaded(*line)) ++run.refused;
    if (sent < count) {
      child.write(std::string(kHealthLine));
      ++sent;
    }
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return run;
}

// Pipelined `health` requests per second beside the echo floor, with 32 in
// flight (goal: at least 60,000 per second through the core), and as one
// burst of all of them, where whatever exceeds the pool is refused at once.
void BM_PipelinedHealthBesideEcho(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int window = static_cast<int>(state.range(1));
  auto echo = start_program(LINE_ECHO_BIN);
  auto core = start_core();
  double echo_seconds = 0;
  double core_seconds = 0;
  int refused = 0;
  for (auto _ : state) {
    const auto floor = window > 0 ? windowed(*echo, count, window) : burst(*echo, count);
    const auto served = window > 0 ? windowed(*core, count, window) : burst(*core, count);
    if (!floor || !served) {
      state.SkipWithError("no answer");
      break;
    }
    echo_seconds += floor->seconds;
    core_seconds += served->seconds;
    refused += served->refused;
  }
  const double total = static_cast<double>(state.iterations()) * count;
  state.counters["echo_req_per_s"] = echo_seconds > 0 ? total / echo_seconds : 0;
  state.counters["core_req_per_s"] = core_seconds > 0 ? total / core_seconds : 0;
  state.counters["core_refused"] = refused;
}
BENCHMARK(BM_PipelinedHealthBesideEcho)
    ->ArgNames({"requests", "window"})
    ->Args({51200, 32})
    ->Args({51200, 0})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A /proc/<pid>/status field in MiB ("VmRSS", "VmHWM").
double status_mib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

// Frames of a million empty objects (3 MB each) that are refused: the time to
// the answer and how far resident memory peaks above the idle core.
void BM_MillionObjectFrames(benchmark::State& state) {
  std::string objects = "{}";
  objects.reserve(3'000'000);
  for (int i = 1; i < 1'000'000; ++i) objects += ",{}";
  const std::string frames[] = {
      "[" + objects + "]",                                                                // -32700
      R"({"jsonrpc":"2.0","id":1,"method":"session.list","params":[)" + objects + "]}",  // -32602
      R"({"jsonrpc":"2.0","id":2,"params":[)" + objects + "]}",                          // -32700
  };
  auto core = start_core();
  const double idle_peak = status_mib(core->pid(), "VmHWM");
  std::size_t i = 0;
  for (auto _ : state) {
    core->write_line(frames[i++ % std::size(frames)]);
    if (!core->read_line()) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.counters["peak_above_idle_MiB"] = status_mib(core->pid(), "VmHWM") - idle_peak;
}
BENCHMARK(BM_MillionObjectFrames)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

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

// Resident memory of an idle core after it announced itself, and again once
// it served 10,000 requests and went idle (goal: at most 20 MiB).
void BM_IdleResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    auto core = start_core();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.counters["rss_MiB"] = status_mib(core->pid(), "VmRSS");
    if (!windowed(*core, 10'000, 32)) state.SkipWithError("no answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    state.counters["rss_after_load_MiB"] = status_mib(core->pid(), "VmRSS");
  }
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
