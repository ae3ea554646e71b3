#include "fake_llm_server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace tolvane::testing::fake_llm {

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

std::string sse_frame(std::string_view event, const nlohmann::json& data) {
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

struct FakeLlmServer::Impl {
  httplib::Server server;
  int port = -1;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::map<std::string, std::vector<FakeReply>> scripts;
  std::map<std::string, std::size_t> served;
  std::vector<RecordedRequest> requests;
  std::atomic<int> departures{0};

  // Sleeps for `d`; true when the server is stopping.
  bool wait_or_stop(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, d, [this] { return stopping; });
  }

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
      std::lock_guard lock(mutex);
      requests.push_back(recorded);
      auto it = scripts.find(req.path);
      if (it != scripts.end() && !it->second.empty()) {
        std::size_t& n = served[req.path];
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
        if (shared->before_chunk_write) shared->before_chunk_write(i);
        if (!sink.write(chunk.data(), chunk.size())) return false;
      }
      if (shared->stall) {
        const auto until = std::chrono::steady_clock::now() + shared->stall_limit;
        // Comments keep probing the connection; a failed write means the client left.
        static constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
        while (std::chrono::steady_clock::now() < until) {
          if (!sink.is_writable() || !sink.write(kKeepAlive.data(), kKeepAlive.size())) {
            ++departures;
            return false;
          }
          if (wait_or_stop(std::chrono::milliseconds(50))) return false;
        }
      }
      sink.done();
      return true;
    });
  }
};

FakeLlmServer::FakeLlmServer() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  const auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->answer(req, res); };
  impl->server.Post(".*", handler);
  impl->server.Get(".*", handler);
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  for (int i = 0; i < 500 && !impl->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeLlmServer::~FakeLlmServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeLlmServer::port() const { return impl_->port; }

std::string FakeLlmServer::url(std::string_view path, std::string_view host) const {
  return "http://" + std::string(host) + ":" + std::to_string(impl_->port) + std::string(path);
}

void FakeLlmServer::script(const std::string& path, std::vector<FakeReply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[path] = std::move(replies);
  impl_->served[path] = 0;
}

std::vector<RecordedRequest> FakeLlmServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

int FakeLlmServer::client_departures() const { return impl_->departures.load(); }

}  // namespace tolvane::testing::fake_llm
