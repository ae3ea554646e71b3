// A loopback HTTP server that plays a model provider in tests: each path
// answers with scripted replies (status, headers, body chunks sent one by one
// with optional pauses, or a stall that holds the connection open), and every
// request is recorded for assertions. Listens on 127.0.0.1 only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace hadrel::llm::fake_llm {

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
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  // The first header of that (lower-case) name, or "" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return {};
  }
  bool has_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return true;
    return false;
  }
  nlohmann::json json_body() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One "event: <name>" / "data: <json>" frame of a server-sent-event stream.
inline std::string sse_frame(std::string_view event, const nlohmann::json& data) {
  std::string out;
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  out += "data: ";
  out += data.dump();
  out += "\n\n";
  return out;
}

class FakeLlmServer {
 public:
  FakeLlmServer() {
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    server_.Post(".*", handler);
    server_.Get(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  ~FakeLlmServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  int port() const { return port_; }

  // "http://<host>:<port>" followed by `path`.
  std::string url(std::string_view path = "", std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }

  // Replies for a path, used in order; the last one repeats.
  void script(const std::string& path, std::vector<FakeReply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(replies);
    served_[path] = 0;
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Requests whose stalled reply noticed that the client went away.
  int client_departures() const { return departures_.load(); }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    recorded.body = req.body;
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      recorded.headers.emplace_back(std::move(lower), v);
    }
    FakeReply reply;
    bool found = false;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
      auto it = scripts_.find(req.path);
      if (it != scripts_.end() && !it->second.empty()) {
        std::size_t& n = served_[req.path];
        reply = it->second[std::min(n, it->second.size() - 1)];
        ++n;
        found = true;
      }
    }
    if (!found) {
      res.status = 404;
      res.set_content(R"({"error":{"message":"no such route"}})", "application/json");
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    auto shared = std::make_shared<FakeReply>(std::move(reply));
    res.set_chunked_content_provider(shared->content_type, [this, shared](std::size_t, httplib::DataSink& sink) {
      for (std::size_t i = 0; i < shared->chunks.size(); ++i) {
        if (i > 0 && shared->chunk_delay.count() > 0 && wait_or_stop(shared->chunk_delay)) return false;
        const std::string& chunk = shared->chunks[i];
        if (!sink.write(chunk.data(), chunk.size())) return false;
      }
      if (shared->stall) {
        const auto until = std::chrono::steady_clock::now() + shared->stall_limit;
        // Comments keep probing the connection; a failed write means the client left.
        static constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
        while (std::chrono::steady_clock::now() < until) {
          if (!sink.is_writable() || !sink.write(kKeepAlive.data(), kKeepAlive.size())) {
            ++departures_;
            return false;
          }
          if (wait_or_stop(std::chrono::milliseconds(50))) return false;
        }
      }
      sink.done();
      return true;
    });
  }

  // Sleeps for `d`; true when the server is stopping.
  bool wait_or_stop(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, d, [this] { return stopping_; });
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, std::vector<FakeReply>> scripts_;
  std::map<std::string, std::size_t> served_;
  std::vector<RecordedRequest> requests_;
  std::atomic<int> departures_{0};
};

}  // namespace hadrel::llm::fake_llm
