// Agent runs through the real tolvane-core against the loopback provider,
// with the run ledger and event journal on:
// (a) core time per tool-call turn: one run of 200 `think` turns and a
//     `finish`; per turn, the time from the provider's last byte of one answer
//     to its first byte of the next (so the provider's own time is left out),
//     and the CPU the core spent per turn over the whole run (user + system
//     time of every core thread, from /proc/<pid>/stat);
// (b) the core's resident memory after 1,000 runs minus after 10, read at the
//     last `done` and again once the core is at rest (idle threads hand their
//     freed pages back after 100 ms, so the first reading still holds the
//     last run's working memory).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_db/connection.hpp>

#include <child_process.hpp>
#include <fake_llm_scripts.hpp>
#include <fake_llm_server.hpp>

namespace {

namespace fake_llm = tolvane::testing::fake_llm;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kFewRuns = 10;
constexpr int kManyRuns = 1000;

// AGENT_RUN_BENCH_TURNS=N runs N think turns in (a) instead of 200: short runs show the cost a turn has
// whatever the history's length.
int think_turns() {
  const char* text = std::getenv("AGENT_RUN_BENCH_TURNS");
  return text ? std::max(1, std::atoi(text)) : 200;
}

// AGENT_RUN_BENCH_RUNS=N takes N runs for (b) instead of 1,000 (0 leaves (b) out), for quick looks.
int many_runs() {
  const char* text = std::getenv("AGENT_RUN_BENCH_RUNS");
  return text ? std::atoi(text) : kManyRuns;
}

class Core {
 public:
  explicit Core(const std::string& data_dir) {
    tolvane::testing::ChildOptions options;
    options.program = TOLVANE_CORE_BIN;
    options.env = {{"HADREL_DATA_DIR", data_dir}, {"HADREL_RESOURCE_DIR", TOLVANE_RESOURCE_DIR}};
    options.unset_env = {"HADREL_STDIO_TOKEN", "HADREL_REQUIRE_HOST_TOKEN", "HADREL_USER_DIR", "HADREL_HOST_PROFILE"};
    child_ = std::make_unique<tolvane::testing::ChildProcess>(options);
    auto ready = child_->read_line(std::chrono::seconds(20));
    if (!ready) throw std::runtime_error("the core did not start: " + child_->stderr_text());
    pid_ = json::parse(*ready)["params"]["pid"].get<int>();
  }

  json call(const std::string& method, json params) {
    const int id = next_id_++;
    child_->write_line(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump());
    for (;;) {
      auto line = child_->read_line(std::chrono::seconds(30));
      if (!line) throw std::runtime_error("no answer to " + method);
      auto frame = json::parse(*line);
      if (frame.contains("id") && frame["id"] == id) return frame;
      if (is_done(frame)) done_.push_back(frame["params"]["runId"].get<std::string>());
    }
  }

  // Waits for the run's `done`; false when the run ended without a turn loop.
  bool wait_done(const std::string& run_id, bool* loop_missing = nullptr) {
    (void)child_->stderr_text();
    if (std::find(done_.begin(), done_.end(), run_id) != done_.end()) return true;
    for (;;) {
      auto line = child_->read_line(std::chrono::seconds(60));
      if (!line) throw std::runtime_error("no done for " + run_id);
      // Each model call leaves a line on the core's standard error: drained as
      // the run goes, so that the pipe never fills and blocks the core.
      (void)child_->stderr_text();
      auto frame = json::parse(*line);
      const auto& payload = frame["params"]["payload"];
      if (loop_missing && payload.value("type", "") == "error" && payload.value("code", "") == "NOT_AVAILABLE_IN_BUILD") {
        *loop_missing = true;
      }
      if (is_done(frame) && frame["params"]["runId"] == run_id) return true;
    }
  }

  // VmRSS in kB once two readings 200 ms apart agree (at most 3 s).
  long rss_at_rest_kb() const {
    long last = rss_kb();
    for (int i = 0; i < 15; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const long now = rss_kb();
      if (now == last) return now;
      last = now;
    }
    return last;
  }

  // User plus system CPU time of every thread of the core, in milliseconds.
  double cpu_ms() const {
    std::ifstream in(fmt::format("/proc/{}/stat", pid_));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: fields are counted after its closing parenthesis.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // After the name come state (field 3) ... utime (14) and stime (15).
    for (int index = 3; index <= 15 && fields >> field; ++index) {
      if (index == 14) utime = std::stoull(field);
      if (index == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // VmRSS in kB.
  long rss_kb() const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }

 private:
  static bool is_done(const json& frame) {
    return frame.value("method", "") == "event.agent" && frame["params"]["payload"].value("type", "") == "done";
  }
  std::unique_ptr<tolvane::testing::ChildProcess> child_;
  std::vector<std::string> done_;
  int pid_ = 0;
  int next_id_ = 1;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// When each answer's first and last chunk left the provider.
struct ReplyTimes {
  std::mutex mutex;
  std::vector<Clock::time_point> first;
  std::vector<Clock::time_point> last;
};

fake_llm::FakeReply timed(fake_llm::FakeReply reply, const std::shared_ptr<ReplyTimes>& times) {
  const std::size_t last_chunk = reply.chunks.size() - 1;
  reply.before_chunk_write = [times, last_chunk](std::size_t i) {
    std::lock_guard lock(times->mutex);
    if (i == 0) times->first.push_back(Clock::now());
    if (i == last_chunk) times->last.push_back(Clock::now());
  };
  return reply;
}

fake_llm::FakeReply tool_call(const std::string& id, const std::string& name, const json& args) {
  fake_llm::FakeReply reply;
  reply.chunks = {fake_llm::chat_tool_call_start(0, id, name), fake_llm::chat_tool_call_fragment(0, args.dump()),
                  fake_llm::chat_finish("tool_calls")};
  return reply;
}

}  // namespace

int main() {
  const int kThinkTurns = think_turns();
  fake_llm::FakeLlmServer server;
  tolvane::testing::TempDir dir;
  Core core(dir.path());
  {
    auto conn = hadrel::db::open_db_connection(dir.path() + "/db/hadrel.sqlite");
    if (!conn || !conn->execute(R"(INSERT OR REPLACE INTO settings (key, value) VALUES ('system', '{"orchestrationProfile":"ledger-shadow"}'))")) {
      std::fprintf(stderr, "cannot switch the run journal on\n");
      return 1;
    }
  }
  core.call("command.invoke",
            {{"command", "save_provider"},
             {"args", {{"provider", {{"id", "fake"}, {"name", "Fake"}, {"baseUrl", server.url("/v1")},
                                     {"apiKey", "sk-bench"}, {"model", "fake-model"}, {"models", {"fake-model"}},
                                     {"isDefault", true}, {"apiStyle", "chat"}}}}}});
  const std::string session = core.call("session.create", {{"title", "bench"}})["result"]["id"];
  const json selection{{"providerId", "fake"}, {"modelId", "fake-model"}};

  // (a) 200 think turns and a finish.
  auto times = std::make_shared<ReplyTimes>();
  std::vector<fake_llm::FakeReply> replies;
  for (int i = 0; i < kThinkTurns; ++i) {
    replies.push_back(timed(tool_call(fmt::format("t{}", i), "think", {{"thought", fmt::format("step {}", i)}}), times));
  }
  replies.push_back(timed(tool_call("f", "finish", {{"summary", "done"}}), times));
  server.script("/v1/chat/completions", std::move(replies));
  const double cpu_before_ms = core.cpu_ms();
  core.call("agent.run", {{"goal", "think a lot"},
                          {"context", {{"sessionId", session}, {"runId", "turns"}, {"modelSelection", selection}}}});
  bool loop_missing = false;
  core.wait_done("turns", &loop_missing);
  const double cpu_per_turn_ms = (core.cpu_ms() - cpu_before_ms) / static_cast<double>(kThinkTurns + 1);
  std::vector<double> turn_ms;
  {
    std::lock_guard lock(times->mutex);
    for (std::size_t i = 0; i + 1 < times->first.size() && i < times->last.size(); ++i) {
      turn_ms.push_back(std::chrono::duration<double, std::milli>(times->first[i + 1] - times->last[i]).count());
    }
  }
  if (std::getenv("AGENT_RUN_BENCH_TRACE")) {
    for (std::size_t i = 0; i < turn_ms.size(); ++i) std::fprintf(stderr, "turn %zu %.3f ms\n", i, turn_ms[i]);
  }
  if (loop_missing || turn_ms.empty()) {
    std::printf("agent_run_bench (a) core time per tool-call turn: not measured, the turn loop is not in this build\n");
    std::fflush(stdout);
  } else {
    std::printf("agent_run_bench (a) core time per tool-call turn over %zu turns: p50 %.3f ms, p99 %.3f ms (goal p50 <= 2 ms); "
                "core CPU per turn %.3f ms\n",
                turn_ms.size(), percentile(turn_ms, 0.5), percentile(turn_ms, 0.99), cpu_per_turn_ms);
  }

  // (b) memory after many runs.
  const int runs = many_runs();
  if (runs <= 0) {
    core.call("system.shutdown", json::object());
    return 0;
  }
  server.script("/v1/chat/completions", {fake_llm::chat_text_reply({"ok"})});
  long after_few = 0;
  long after_few_at_rest = 0;
  for (int i = 1; i <= runs; ++i) {
    const std::string run_id = fmt::format("mem-{}", i);
    core.call("agent.run", {{"goal", "say ok"},
                            {"context", {{"sessionId", session}, {"runId", run_id}, {"modelSelection", selection}}}});
    core.wait_done(run_id);
    if (i == kFewRuns) {
      after_few = core.rss_kb();
      after_few_at_rest = core.rss_at_rest_kb();
    }
    if (std::getenv("AGENT_RUN_BENCH_TRACE")) std::fprintf(stderr, "run %d done\n", i);
  }
  const long after_many = core.rss_kb();
  const long after_many_at_rest = core.rss_at_rest_kb();
  std::printf("agent_run_bench (b) RSS after %d runs %ld kB, after %d runs %ld kB: growth %.2f MB (goal <= 5 MB)%s\n",
              kFewRuns, after_few, runs, after_many, static_cast<double>(after_many - after_few) / 1024.0,
              loop_missing ? "; runs end at the missing turn loop" : "");
  std::printf("agent_run_bench (b) at rest: RSS after %d runs %ld kB, after %d runs %ld kB: growth %.2f MB\n", kFewRuns,
              after_few_at_rest, runs, after_many_at_rest,
              static_cast<double>(after_many_at_rest - after_few_at_rest) / 1024.0);
  core.call("system.shutdown", json::object());
  return 0;
}
