#include <device_agent/serve_loop.hpp>

#include <future>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fake_backend.hpp"

namespace hadrel::device_agent {
namespace {

using namespace std::chrono_literals;

// Runs the serve loop over two pipes on a small thread pool.
class ServeHarness {
 public:
  // `socket_input`: standard input is a stream socket, as some hosts spawn the core with.
  explicit ServeHarness(std::shared_ptr<StdioBackend> backend, ServeOptions options = {}, bool socket_input = false)
      : work_(io_.get_executor()) {
    EXPECT_EQ(socket_input ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, in_) : ::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    options.input_fd = in_[0];
    options.output_fd = out_[1];
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    result_ = boost::asio::co_spawn(io_, run_stdio_serve("0.2.17", std::move(backend), bus_, options),
                                    boost::asio::use_future);
  }

  ~ServeHarness() {
    close_input();
    if (result_.valid()) result_.wait_for(5s);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    for (int fd : {in_[0], out_[0], out_[1]}) ::close(fd);
  }

  void send(const std::string& line) {
    const std::string framed = line + "\n";
    ASSERT_EQ(::write(in_[1], framed.data(), framed.size()), static_cast<ssize_t>(framed.size()));
  }

  void close_input() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }

  std::optional<nlohmann::json> next(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return nlohmann::json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{out_[0], POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      const auto n = ::read(out_[0], buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::future_status wait(std::chrono::milliseconds timeout) { return result_.wait_for(timeout); }
  std::expected<void, IoError> result() { return result_.get(); }
  HostEventBus& bus() { return bus_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  HostEventBus bus_{kHostEventCapacity};
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string buffer_;
  std::future<std::expected<void, IoError>> result_;
};

TEST(ControlMethods, ClassificationTable) {
  struct Case {
    const char* method;
    nlohmann::json params;
    bool control;
  };
  const Case cases[] = {
      {"agent.stop", nullptr, true},
      {"question.answer", nullptr, true},
      {"approval.resolve", nullptr, true},
      {"conversation.stop", nullptr, true},
      {"system.shutdown", nullptr, true},
      {"agent.pause", nullptr, false},
      {"command.invoke", {{"command", "host_tool_resolve"}}, true},
      {"command.invoke", {{"command", "browser.resolve"}}, true},
      {"command.invoke", {{"command", "HOST_TOOL_RESOLVE"}}, false},
      {"command.invoke", {{"command", 3}}, false},
      {"command.invoke", nlohmann::json::array({"host_tool_resolve"}), false},
  };
  for (const auto& c : cases) {
    const auto params = c.params.is_null() ? RpcParams() : RpcParams::from_json(c.params);
    EXPECT_EQ(classify_control_method(c.method, params), c.control) << c.method;
  }
}

TEST(HostTokenRequirement, ValueTable) {
  for (const char* yes : {"1", "true", "YES", " On "}) EXPECT_TRUE(host_token_required_value(yes)) << yes;
  for (const char* no : {"", "0", "2", "enabled", "off"}) EXPECT_FALSE(host_token_required_value(no)) << no;
}

TEST(ServeLoop, FullOrdinaryPoolRefusesWhileTheControlPoolStillAdmits) {
  auto backend = std::make_shared<testing::FakeBackend>();
  backend->session_list_delay = 1500ms;
  ServeOptions options;
  options.ordinary_permits = 2;
  ServeHarness serve(backend, options);
  ASSERT_EQ(serve.next()->at("method"), "event.ready");
  serve.send(R"({"jsonrpc":"2.0","id":1,"method":"session.list","params":{}})");
  serve.send(R"({"jsonrpc":"2.0","id":2,"method":"session.list","params":{}})");
  serve.send(R"({"jsonrpc":"2.0","id":3,"method":"session.list","params":{}})");
  serve.send(R"({"jsonrpc":"2.0","id":4,"method":"agent.stop","params":{"runId":"r"}})");
  const auto refused = serve.next();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->dump(),
            R"({"error":{"code":-32002,"data":{"code":"stdio-overloaded","retryable":true},"message":"stdio request capacity exhausted; retry later"},"id":3,"jsonrpc":"2.0"})");
  const auto stopped = serve.next();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->at("id"), 4);
  // The slow ones still finish, and their permits come back.
  EXPECT_EQ(serve.next(3s)->at("result"), nlohmann::json::array());
  EXPECT_EQ(serve.next(3s)->at("result"), nlohmann::json::array());
  serve.send(R"({"jsonrpc":"2.0","id":5,"method":"health"})");
  EXPECT_EQ(serve.next()->at("id"), 5);
}

// Requests answered on the loop's own thread keep the rules of every other
// request: admission first, and a panic answers -32603 while serving goes on.
TEST(ServeLoop, RequestsAnsweredAtOnceAreAdmittedAndGuardedLikeTheRest) {
  auto backend = std::make_shared<testing::FakeBackend>();
  backend->session_list_delay = 1500ms;
  ServeOptions options;
  options.ordinary_permits = 1;
  ServeHarness serve(backend, options);
  ASSERT_EQ(serve.next()->at("method"), "event.ready");
  serve.send(R"({"jsonrpc":"2.0","id":1,"method":"session.list","params":{}})");
  serve.send(R"({"jsonrpc":"2.0","id":2,"method":"health"})");
  const auto refused = serve.next();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->at("id"), 2);
  EXPECT_EQ(refused->at("error").at("code"), -32002);
  EXPECT_EQ(serve.next(3s)->at("id"), 1);  // the permit comes back

  backend->health_throws = true;
  serve.send(R"({"jsonrpc":"2.0","id":3,"method":"health"})");
  EXPECT_EQ(serve.next()->dump(), R"({"error":{"code":-32603,"message":"handler panicked"},"id":3,"jsonrpc":"2.0"})");
  backend->health_throws = false;
  serve.send(R"({"jsonrpc":"2.0","id":4,"method":"health"})");
  EXPECT_EQ(serve.next()->at("result").at("ok"), true);
}

// Answers given at once leave in batches; the loop's own error answers and
// the pool's limit must not see them out of turn.
TEST(ServeLoop, PipelinedAnswersKeepInputOrderAndReleaseTheirPermits) {
  auto backend = std::make_shared<testing::FakeBackend>();
  ServeOptions options;
  options.ordinary_permits = 4;
  ServeHarness serve(backend, options);
  ASSERT_EQ(serve.next()->at("method"), "event.ready");
  std::string frames;
  for (int id = 1; id <= 40; ++id) {
    frames += id == 20 ? std::string("{not json\n")
                       : R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"health"})" + "\n";
  }
  frames.pop_back();  // send() adds the last line feed
  serve.send(frames);
  for (int id = 1; id <= 40; ++id) {
    const auto answer = serve.next();
    ASSERT_TRUE(answer.has_value()) << id;
    if (id == 20) {
      EXPECT_EQ(answer->at("error").at("code"), -32700);
      EXPECT_TRUE(answer->at("id").is_null());
    } else {
      EXPECT_EQ(answer->at("id"), id);
      EXPECT_TRUE(answer->contains("result")) << answer->dump();
    }
  }
}

// A request that holds its worker without ever waiting (busy, or stuck in a
// blocking call) holds nothing else: the loop never runs a request itself.
TEST(ServeLoop, ARequestHoldingItsThreadHoldsUpNoOtherFrame) {
  auto backend = std::make_shared<testing::FakeBackend>();
  std::promise<void> release;
  backend->command_gate = release.get_future().share();
  ServeHarness h(backend);
  // Released however the test ends, before the harness joins its threads.
  struct Releaser {
    std::promise<void>& promise;
    bool done = false;
    void operator()() {
      if (!done) promise.set_value();
      done = true;
    }
    ~Releaser() { (*this)(); }
  } releaser{release};
  ASSERT_TRUE(h.next().has_value());  // event.ready
  h.send(R"({"jsonrpc":"2.0","id":"held","method":"command.invoke","params":{"command":"x"}})");
  h.send(R"({"jsonrpc":"2.0","id":"h","method":"health"})");
  h.send(R"({"jsonrpc":"2.0","id":"n","method":"nope"})");
  std::set<std::string> answered;
  for (int i = 0; i < 2; ++i) {
    auto answer = h.next();
    ASSERT_TRUE(answer) << "the held request holds up the loop";
    answered.insert((*answer)["id"].get<std::string>());
  }
  EXPECT_EQ(answered, (std::set<std::string>{"h", "n"}));
  releaser();
  auto held = h.next();
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["id"], "held");
}

TEST(ServeLoop, EndOfInputStillDeliversTheAnswerOfARunningRequest) {
  auto backend = std::make_shared<testing::FakeBackend>();
  backend->session_list_delay = 300ms;
  ServeHarness serve(backend);
  ASSERT_TRUE(serve.next().has_value());
  serve.send(R"({"jsonrpc":"2.0","id":1,"method":"session.list","params":{}})");
  serve.close_input();
  const auto answer = serve.next();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->at("id"), 1);
  ASSERT_EQ(serve.wait(5s), std::future_status::ready);
  EXPECT_TRUE(serve.result().has_value());
}

TEST(ServeLoop, EventsAreWrittenAsNotificationsBetweenResponses) {
  auto backend = std::make_shared<testing::FakeBackend>();
  ServeHarness serve(backend);
  ASSERT_TRUE(serve.next().has_value());
  // Events published before the writer subscribed are not the writer's; an
  // answered request shows the subscription is in place.
  serve.send(R"({"jsonrpc":"2.0","id":1,"method":"health"})");
  ASSERT_EQ(serve.next()->at("id"), 1);
  serve.bus().send(ProductEventItem{"provision-event", nlohmann::json{{"step", 1}}});
  const auto event = serve.next();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->at("method"), "event.product");
  EXPECT_EQ(event->at("params").at("name"), "provision-event");
}

TEST(ServeLoop, ASocketInputIsServedUntilItsPeerCloses) {
  auto backend = std::make_shared<testing::FakeBackend>();
  ServeHarness serve(backend, {}, true);
  ASSERT_TRUE(serve.next().has_value());
  serve.send(R"({"jsonrpc":"2.0","id":1,"method":"health"})");
  EXPECT_EQ(serve.next()->at("id"), 1);
  serve.send(R"({"jsonrpc":"2.0","id":2,"method":"health"})");
  EXPECT_EQ(serve.next()->at("id"), 2);
  serve.close_input();
  ASSERT_EQ(serve.wait(5s), std::future_status::ready);
  EXPECT_TRUE(serve.result().has_value());
}

// A regular file cannot be waited for; it is read to its end.
TEST(ServeLoop, ARegularFileInputIsServedToItsEnd) {
  char path[] = "/tmp/serve-loop-input-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  const std::string requests = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"health\"}\n"
                               "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"health\"}\n";
  ASSERT_EQ(::write(file, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  ASSERT_EQ(::lseek(file, 0, SEEK_SET), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  boost::asio::io_context io;
  HostEventBus bus{kHostEventCapacity};
  ServeOptions options;
  options.input_fd = file;
  options.output_fd = out[1];
  auto result = boost::asio::co_spawn(
      io, run_stdio_serve("0.2.17", std::make_shared<testing::FakeBackend>(), bus, options), boost::asio::use_future);
  io.run();
  EXPECT_TRUE(result.get().has_value());
  ::close(out[1]);
  std::string written;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) written.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::close(file);
  EXPECT_NE(written.find(R"("id":1,"result")"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("id":2,"result")"), std::string::npos) << written;
}

// Reads one line from `fd`, waiting at most `timeout` for it.
std::optional<std::string> read_line_within(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// The runtime going away while standard input is still open (nothing ends
// it) must still end and join the thread that reads it.
TEST(ServeLoop, ServingGivenUpWithItsInputOpenEndsTheInputThread) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  {
    boost::asio::io_context io;
    HostEventBus bus{kHostEventCapacity};
    ServeOptions options;
    options.input_fd = in[0];
    options.output_fd = out[1];
    auto result = boost::asio::co_spawn(
        io, run_stdio_serve("0.2.17", std::make_shared<testing::FakeBackend>(), bus, options), boost::asio::use_future);
    std::thread runner([&io] { io.run_for(10s); });
    ASSERT_TRUE(read_line_within(out[0], 5s).has_value());  // event.ready
    const std::string health = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"health\"}\n";
    ASSERT_EQ(::write(in[1], health.data(), health.size()), static_cast<ssize_t>(health.size()));
    const auto answer = read_line_within(out[0], 5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find("\"id\":1"), std::string::npos);
    io.stop();
    runner.join();
  }  // the serving coroutine is destroyed with the context; its input thread must be joined
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
}

TEST(ServeLoop, ShutdownRequestEndsServingSuccessfully) {
  auto backend = std::make_shared<testing::FakeBackend>();
  ServeHarness serve(backend);
  ASSERT_TRUE(serve.next().has_value());
  serve.send(R"({"jsonrpc":"2.0","id":9,"method":"system.shutdown"})");
  EXPECT_EQ(serve.next()->at("result").at("status"), "shutting_down");
  ASSERT_EQ(serve.wait(5s), std::future_status::ready);
  EXPECT_TRUE(serve.result().has_value());
}

TEST(ServeLoop, HostTokenIsCheckedUntilOneRequestCarriedIt) {
  auto backend = std::make_shared<testing::FakeBackend>();
  ServeOptions options;
  options.host_token = "tok";
  ServeHarness serve(backend, options);
  ASSERT_TRUE(serve.next().has_value());
  serve.send(R"({"jsonrpc":"2.0","id":1,"method":"health"})");
  EXPECT_EQ(serve.next()->at("error").at("code"), -32001);
  serve.send(R"({"jsonrpc":"2.0","id":2,"method":"health","params":{"hostToken":"tok"}})");
  EXPECT_TRUE(serve.next()->contains("result"));
  serve.send(R"({"jsonrpc":"2.0","id":3,"method":"health","params":{"hostToken":"wrong"}})");
  EXPECT_TRUE(serve.next()->contains("result"));
}

}  // namespace
}  // namespace hadrel::device_agent
