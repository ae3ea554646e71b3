// The HTTP client library is loaded at its first use, not at start: a core
// that never talks to a provider never maps it, and one that does still gets
// every answer through it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core_fixture.hpp"

namespace tolvane::e2e {
namespace {

// Answers every request on a loopback port with one fixed JSON body.
class LoopbackJsonServer {
 public:
  explicit LoopbackJsonServer(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "loopback listener could not be opened";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackJsonServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      const std::string response = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
          body_.size(), body_);
      (void)!::write(client, response.data(), response.size());
      ::close(client);
    }
  }

  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

bool maps_http_client(pid_t pid) {
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libcurl") != std::string::npos;
}

class NetworkClient : public CoreTest {};

TEST_F(NetworkClient, IsLoadedAtFirstUseAndServesTheRequest) {
  LoopbackJsonServer server(R"({"data":[{"id":"m-one"},{"id":"m-two"}]})");
  start();
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":1,"method":"health"})")["id"], 1);
  EXPECT_FALSE(maps_http_client(core_->pid()));

  const auto answer = call(fmt::format(
      R"({{"jsonrpc":"2.0","id":2,"method":"command.invoke","params":{{"command":"fetch_provider_models",)"
      R"("args":{{"baseUrl":"http://127.0.0.1:{}/v1","apiKey":"k","apiStyle":"chat"}}}}}})",
      server.port()));
  EXPECT_EQ(answer["result"], nlohmann::json::parse(R"(["m-one","m-two"])")) << answer.dump();
  EXPECT_TRUE(maps_http_client(core_->pid()));
}

}  // namespace
}  // namespace tolvane::e2e
