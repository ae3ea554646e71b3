// A scripted in-process MCP server for tests: per server name, how its start,
// listing, calls and close behave (succeed, fail with a code, or never end
// until abandoned), with a log of what was started, called and closed.
#pragma once

#include <hadrel_extensions/mcp/mcp_session.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hadrel::test_support {

struct FakeMcpServer {
  bool start_hangs = false;
  std::optional<extensions::McpError> start_error;
  bool list_hangs = false;
  std::optional<extensions::McpError> list_error;
  std::vector<extensions::ListedMcpTool> tools;
  bool call_hangs = false;
  std::optional<extensions::McpError> call_error;
  nlohmann::json call_result = {{"content", nlohmann::json::array({{{"type", "text"}, {"text", "ok"}}})}};
  bool close_hangs = false;
};

struct FakeMcpLog {
  std::mutex mutex;
  std::vector<std::string> started, closed;
  std::vector<std::pair<std::string, nlohmann::json>> calls;  // "server/tool", arguments
  void add(std::vector<std::string>& list, std::string item) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(item));
  }
  std::vector<std::string> read(const std::vector<std::string>& list) {
    std::lock_guard lock(mutex);
    return list;
  }
};

// Waits until the awaiting operation is abandoned (cancelled).
inline boost::asio::awaitable<void> wait_forever() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  auto waiting = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(waiting);
}

class FakeMcpSession final : public extensions::McpSession {
 public:
  FakeMcpSession(std::string name, FakeMcpServer script, std::shared_ptr<FakeMcpLog> log)
      : name_(std::move(name)), script_(std::move(script)), log_(std::move(log)) {}

  boost::asio::awaitable<void> close() override {
    if (script_.close_hangs) {
      auto waiting = wait_forever();
      co_await std::move(waiting);
    }
    log_->add(log_->closed, name_);
  }
  boost::asio::awaitable<std::expected<std::vector<extensions::ListedMcpTool>, extensions::McpError>> list_tools() override {
    if (script_.list_hangs) {
      auto waiting = wait_forever();
      co_await std::move(waiting);
    }
    if (script_.list_error) co_return std::unexpected(*script_.list_error);
    co_return script_.tools;
  }
  boost::asio::awaitable<std::expected<nlohmann::json, extensions::McpError>> call_tool(std::string tool,
                                                                                      nlohmann::json arguments) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->calls.emplace_back(name_ + "/" + tool, arguments);
    }
    if (script_.call_hangs) {
      auto waiting = wait_forever();
      co_await std::move(waiting);
    }
    if (script_.call_error) co_return std::unexpected(*script_.call_error);
    co_return script_.call_result;
  }

 private:
  std::string name_;
  FakeMcpServer script_;
  std::shared_ptr<FakeMcpLog> log_;
};

class FakeMcpStarter final : public extensions::McpSessionStarter {
 public:
  std::map<std::string, FakeMcpServer> servers;
  std::shared_ptr<FakeMcpLog> log = std::make_shared<FakeMcpLog>();
  std::function<void(const std::string&)> on_start;  // called as a start begins

  boost::asio::awaitable<std::expected<std::shared_ptr<extensions::McpSession>, extensions::McpError>> start(
      extensions::McpServerLaunch launch) override {
    log->add(log->started, launch.server_name);
    if (on_start) on_start(launch.server_name);
    const FakeMcpServer script = servers[launch.server_name];
    if (script.start_hangs) {
      auto waiting = wait_forever();
      co_await std::move(waiting);
    }
    if (script.start_error) co_return std::unexpected(*script.start_error);
    co_return std::make_shared<FakeMcpSession>(launch.server_name, script, log);
  }
};

inline extensions::ListedMcpTool listed_tool(std::string name, std::string description = {}) {
  extensions::ListedMcpTool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = {{"type", "object"}};
  return t;
}

// Runs the task on the context until it completes; what it left behind is
// dropped with the context.
template <class T>
T run_io_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) throw std::runtime_error("the task waits for something that never comes");
  }
  return done.get();
}

}  // namespace hadrel::test_support
