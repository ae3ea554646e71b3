// A loopback HTTP server that plays a model provider in tests and benchmarks:
// each path answers with scripted replies (status, headers, body chunks sent
// one by one with optional pauses, then an optional stall that holds the
// connection open, or an abrupt end), and every request is recorded for
// assertions. Listens on 127.0.0.1 only. Shared by the unit tests of every
// component, the end-to-end tests and the benchmarks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvane::testing::fake_llm {

struct FakeReply {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;
  // Pause before each chunk after the first.
  std::chrono::milliseconds chunk_delay{0};
  // After the chunks, keep the connection open sending only keep-alive
  // comments until the client goes away or the server stops (bounded by stall_limit).
  bool stall = false;
  std::chrono::milliseconds stall_limit{10000};
  // Called on the server's thread just before chunk `i` is handed to the socket.
  std::function<void(std::size_t)> before_chunk_write;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  // The first header of that (lower-case) name, or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  nlohmann::json json_body() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One "event: <name>" / "data: <json>" frame of a server-sent-event stream.
std::string sse_frame(std::string_view event, const nlohmann::json& data);

// Safe for concurrent use: scripts and recorded requests are guarded.
class FakeLlmServer {
 public:
  FakeLlmServer();
  ~FakeLlmServer();
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  int port() const;

  // "http://<host>:<port>" followed by `path`.
  std::string url(std::string_view path = "", std::string_view host = "127.0.0.1") const;

  // Replies for a path, used in order; the last one repeats.
  void script(const std::string& path, std::vector<FakeReply> replies);

  std::vector<RecordedRequest> requests() const;

  // Requests whose stalled reply noticed that the client went away.
  int client_departures() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::testing::fake_llm
