// The stdio host keeps reading and answering while admitted requests wait on a
// peer: the read loop never waits for a request, and a full ordinary pool is
// answered at once while control requests still get through.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core_fixture.hpp"

namespace tolvane::e2e {
namespace {

// A loopback peer that accepts connections and never answers them, until stopped.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "loopback listener could not start";
      return;
    }
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";
    thread_ = std::thread([this] { accept_until_stopped(); });
  }

  ~SilentListener() { stop(); }

  int port() const { return port_; }

  // True once `count` connections were accepted within `timeout`.
  bool wait_accepted(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return accepted_cv_.wait_for(lock, timeout, [&] { return accepted_.size() >= count; });
  }

  // Closes the listener and every held connection: the waiting clients fail at once.
  void stop() {
    if (!thread_.joinable()) return;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : accepted_) ::close(fd);
    accepted_.clear();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

 private:
  void accept_until_stopped() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::lock_guard lock(mutex_);
      accepted_.push_back(conn);
      accepted_cv_.notify_all();
    }
  }

  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable accepted_cv_;
  std::vector<int> accepted_;
};

std::string test_provider_frame(int id, int port) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "command.invoke"},
                        {"params",
                         {{"command", "test_provider"},
                          {"args",
                           {{"baseUrl", fmt::format("http://127.0.0.1:{}/v1", port)},
                            {"apiKey", "k-test"},
                            {"model", "m"},
                            {"apiStyle", "chat"}}}}}}
      .dump();
}

class StdioResponsiveness : public CoreTest {
 protected:
  // One runtime worker: any request path that held a worker while it waits
  // would leave nothing to answer the requests below.
  void SetUp() override { start({{"HADREL_RUNTIME_WORKER_THREADS", "1"}}); }

  nlohmann::json next_answer() {
    auto line = core_->read_line(std::chrono::seconds(10));
    EXPECT_TRUE(line.has_value()) << "no answer\n" << core_->stderr_text();
    return nlohmann::json::parse(line.value_or("null"));
  }

  SilentListener peer_;
};

TEST_F(StdioResponsiveness, RequestsWaitingOnAPeerHoldUpNothingElse) {
  constexpr int kOrdinaryPermits = 32;
  for (int id = 1; id < kOrdinaryPermits; ++id) ASSERT_TRUE(core_->write_line(test_provider_frame(id, peer_.port())));
  ASSERT_TRUE(peer_.wait_accepted(1, std::chrono::seconds(10))) << "no request reached the peer";

  // 31 requests wait on the peer; a health check is still answered at once.
  ASSERT_TRUE(core_->write_line(R"({"jsonrpc":"2.0","id":"health","method":"health"})"));
  const auto health = next_answer();
  EXPECT_EQ(health["id"], "health");
  EXPECT_EQ(health["result"]["status"], "ok") << health;

  // The 32nd fills the ordinary pool; the 33rd is refused at once, a control
  // request is still admitted and answered, and so is the next ordinary one
  // after it (refused too: the pool is still full).
  ASSERT_TRUE(core_->write_line(test_provider_frame(kOrdinaryPermits, peer_.port())));
  ASSERT_TRUE(core_->write_line(test_provider_frame(kOrdinaryPermits + 1, peer_.port())));
  ASSERT_TRUE(core_->write_line(R"({"jsonrpc":"2.0","id":"stop","method":"agent.stop","params":{}})"));
  ASSERT_TRUE(core_->write_line(R"({"jsonrpc":"2.0","id":"list","method":"session.list","params":{}})"));

  std::map<std::string, nlohmann::json> answers;
  for (int i = 0; i < 3; ++i) {
    const auto answer = next_answer();
    answers[answer["id"].dump()] = answer;
  }
  EXPECT_EQ(answers[std::to_string(kOrdinaryPermits + 1)].dump(),
            R"({"error":{"code":-32002,"data":{"code":"stdio-overloaded","retryable":true},)"
            R"("message":"stdio request capacity exhausted; retry later"},"id":33,"jsonrpc":"2.0"})");
  // No run is active, so the stop itself is refused by the backend, not by admission.
  EXPECT_EQ(answers[R"("stop")"]["error"]["code"], -32602) << answers[R"("stop")"];
  EXPECT_EQ(answers[R"("stop")"]["error"]["message"], "runId is required when no RPC run is active");
  EXPECT_EQ(answers[R"("list")"]["error"]["code"], -32002) << answers[R"("list")"];

  // Released by the peer, every waiting request is answered.
  peer_.stop();
  std::set<int> finished;
  for (int i = 0; i < kOrdinaryPermits; ++i) {
    const auto answer = next_answer();
    ASSERT_TRUE(answer["id"].is_number_integer()) << answer;
    EXPECT_EQ(answer["result"]["ok"], false) << answer;
    finished.insert(answer["id"].get<int>());
  }
  EXPECT_EQ(finished.size(), static_cast<std::size_t>(kOrdinaryPermits));

  // With the pool free again, ordinary requests are admitted.
  const auto listed = call(R"({"jsonrpc":"2.0","id":"again","method":"session.list","params":{}})");
  EXPECT_TRUE(listed["result"].is_array()) << listed;
}

// Frames of a million empty objects are answered by the rules of the envelope
// and the records, and serving goes on after them.
TEST_F(StdioResponsiveness, FramesOfAMillionObjectsAreAnsweredAndServingGoesOn) {
  std::string objects = "{}";
  objects.reserve(3'000'000);
  for (int i = 1; i < 1'000'000; ++i) objects += ",{}";
  const std::pair<std::string, std::string> cases[] = {
      {"[" + objects + "]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid type: map, )"
                            R"(expected a string at line 1 column 1"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"session.list","params":[)" + objects + "]}",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid length 1000000, )"
       R"(expected fewer elements in array"}})"},
      {R"({"jsonrpc":"2.0","id":2,"params":[)" + objects + "]}",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32700,"message":"missing field `method` at line 1 column 3000035"}})"},
  };
  // Generous bounds: a sanitizer build reads a 3 MB frame slowly.
  constexpr auto kFrameBound = std::chrono::seconds(60);
  for (const auto& [frame, answer] : cases) {
    ASSERT_TRUE(core_->write_line(frame));
    EXPECT_EQ(core_->read_line(kFrameBound).value_or("no answer"), answer);
  }
  ASSERT_TRUE(core_->write_line(R"({"jsonrpc":"2.0","id":"after","method":"health","params":[)" + objects + "]}"));
  const auto health = nlohmann::json::parse(core_->read_line(kFrameBound).value_or("null"));
  EXPECT_EQ(health["result"]["status"], "ok") << health;
}

}  // namespace
}  // namespace tolvane::e2e
