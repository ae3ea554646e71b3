#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_llm/http_connection_pool.hpp>
#include <hadrel_llm/llm_client.hpp>

namespace hadrel::llm {
namespace connection_reuse_test {

// What the server does with each request, counted over all its connections.
enum class Act { answer, answer_then_close, close_unanswered };

// An HTTP/1.1 server on a raw socket, so that each test decides exactly when
// a connection closes. Answers "ok" with a Content-Length; the last act repeats.
class RawHttpServer {
 public:
  explicit RawHttpServer(std::vector<Act> acts) : acts_(std::move(acts)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~RawHttpServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/echo"; }

  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until the server closed `n` connections, or the client did.
  bool wait_server_closed(int n) { return wait([&] { return server_closed_ >= n; }); }
  bool wait_client_closed(int n) { return wait([&] { return client_closed_ >= n; }); }

 private:
  template <class Done>
  bool wait(Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), done);
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      ++connections_;
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads one request; false when the client closed the connection first.
  static bool read_request(int fd, std::string& pending) {
    std::size_t head_end = std::string::npos;
    std::size_t body_size = 0;
    for (;;) {
      if (head_end == std::string::npos && (head_end = pending.find("\r\n\r\n")) != std::string::npos) {
        std::string head = pending.substr(0, head_end);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        if (const auto at = head.find("content-length:"); at != std::string::npos) {
          body_size = std::stoul(head.substr(at + 15));
        }
      }
      if (head_end != std::string::npos && pending.size() >= head_end + 4 + body_size) {
        pending.erase(0, head_end + 4 + body_size);
        return true;
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void serve(int fd) {
    std::string pending;
    for (;;) {
      if (!read_request(fd, pending)) {
        finish(fd, client_closed_);
        return;
      }
      Act act;
      {
        std::lock_guard lock(mutex_);
        act = acts_[std::min<std::size_t>(static_cast<std::size_t>(requests_), acts_.size() - 1)];
        ++requests_;
      }
      if (act != Act::close_unanswered) {
        static constexpr std::string_view kAnswer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
        ::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      }
      if (act != Act::answer) {
        finish(fd, server_closed_);
        return;
      }
    }
  }

  void finish(int fd, int& counter) {
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    ::close(fd);
    ++counter;
    changed_.notify_all();
  }

  std::vector<Act> acts_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  int connections_ = 0;
  int requests_ = 0;
  int server_closed_ = 0;
  int client_closed_ = 0;
};

HttpClientConfig pooled_config(std::size_t max_idle = kMaxIdleConnectionSlots) {
  HttpClientConfig config;
  config.proxy.system_proxy = false;
  config.connections = std::make_shared<HttpConnectionPool>(max_idle);
  return config;
}

UpstreamResult<HttpAttemptResponse> send(const HttpClientConfig& config, const std::string& url) {
  static const util::CancellationToken cancel;
  HttpRequest request;
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = R"({"messages":[]})";
  return send_http_attempt(config, std::move(request), LlmTimeouts{}, cancel);
}

// The body of one request, or the error's message.
std::string post(const HttpClientConfig& config, const std::string& url) {
  static const util::CancellationToken cancel;
  auto response = send(config, url);
  if (!response) return "error: " + response.error().message;
  auto body = read_bounded_body(*response, cancel);
  return body ? *body : "error: " + body.error().message;
}

TEST(ConnectionReuse, RequestsShareAConnectionOnlyWithAPool) {
  struct Case {
    bool pooled;
    int connections;
  };
  for (const Case& c : {Case{true, 1}, Case{false, 3}}) {
    RawHttpServer server({Act::answer});
    HttpClientConfig config = c.pooled ? pooled_config() : HttpClientConfig{};
    config.proxy.system_proxy = false;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(post(config, server.url()), "ok") << c.pooled;
    EXPECT_EQ(server.requests(), 3);
    EXPECT_EQ(server.connections(), c.connections) << c.pooled;
    if (c.pooled) {
      EXPECT_EQ(config.connections->idle_slots(), 1u);
    }
  }
}

TEST(ConnectionReuse, AConnectionTheServerClosedWhileIdleIsReplacedBeforeSending) {
  RawHttpServer server({Act::answer_then_close, Act::answer});
  const HttpClientConfig config = pooled_config();
  EXPECT_EQ(post(config, server.url()), "ok");
  ASSERT_TRUE(server.wait_server_closed(1));
  EXPECT_EQ(post(config, server.url()), "ok");
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(server.connections(), 2);
}

TEST(ConnectionReuse, ARequestIsNeverSentTwiceWhenItsKeptConnectionDiesUnderIt) {
  RawHttpServer server({Act::answer, Act::close_unanswered, Act::answer});
  const HttpClientConfig config = pooled_config();
  EXPECT_EQ(post(config, server.url()), "ok");

  auto failed = send(config, server.url());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "error sending request: the kept-alive connection closed before a response arrived");
  EXPECT_EQ((*failed.error().details)["exitReason"], "transport_error");
  EXPECT_EQ(server.requests(), 2);  // the server got it once, and nothing after

  EXPECT_EQ(post(config, server.url()), "ok");
  EXPECT_EQ(server.requests(), 3);
}

TEST(ConnectionReuse, IdleSlotsAreBoundedAndClosedWithThePool) {
  RawHttpServer server({Act::answer});
  HttpClientConfig config = pooled_config(2);
  {
    // Three responses held at once need three connections.
    std::vector<HttpAttemptResponse> held;
    for (int i = 0; i < 3; ++i) {
      auto response = send(config, server.url());
      ASSERT_TRUE(response) << response.error().message;
      held.push_back(std::move(*response));
    }
    EXPECT_EQ(server.connections(), 3);
  }
  EXPECT_EQ(config.connections->idle_slots(), 2u);
  EXPECT_TRUE(server.wait_client_closed(1));

  config.connections.reset();
  EXPECT_TRUE(server.wait_client_closed(3));
}

TEST(ConnectionReuse, ClientsOfTheProcessShareOnePoolWhileAnyLives) {
  std::weak_ptr<HttpConnectionPool> first;
  {
    const auto a = build_llm_http_client();
    const auto b = build_llm_http_client();
    ASSERT_TRUE(a->config().connections);
    EXPECT_EQ(a->config().connections, b->config().connections);
    first = a->config().connections;
  }
  EXPECT_TRUE(first.expired());
}

}  // namespace connection_reuse_test
}  // namespace hadrel::llm
