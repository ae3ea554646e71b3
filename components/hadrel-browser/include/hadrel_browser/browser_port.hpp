// A browser surface the browser tools act on, reached through its port. This
// holds the port's entry operations: availability, binding to a target, and
// the first page operations (open, navigate, reload, address, script, visible
// blocks). Every fallible operation yields its value or an error text meant
// for the model. Implementations are shared and safe for concurrent use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace hadrel::browser {

template <class T>
using BrowserResult = std::expected<T, std::string>;

class BrowserPort {
 public:
  virtual ~BrowserPort() = default;

  virtual bool available() const = 0;
  // A port bound to the target; none for a target that is blank after trimming.
  virtual std::shared_ptr<BrowserPort> bind_target(std::string_view target) const = 0;

  // Each returns a pending operation that owns what it needs; nothing happens until it is awaited.
  virtual boost::asio::awaitable<BrowserResult<std::string>> ensure_open(std::string session_id, std::string url) const = 0;
  virtual boost::asio::awaitable<BrowserResult<std::string>> ensure_open_on_surface(std::string session_id,
                                                                                   std::string surface_id,
                                                                                   std::string url) const = 0;
  virtual boost::asio::awaitable<BrowserResult<nlohmann::json>> navigate(std::string surface_id, std::string url) const = 0;
  virtual boost::asio::awaitable<BrowserResult<nlohmann::json>> reload(std::string surface_id) const = 0;
  virtual boost::asio::awaitable<BrowserResult<std::string>> current_url(std::string surface_id) const = 0;
  virtual boost::asio::awaitable<BrowserResult<std::string>> eval(std::string surface_id, std::string script) const = 0;
  virtual boost::asio::awaitable<BrowserResult<nlohmann::json>> visible_blocks(std::string surface_id,
                                                                              nlohmann::json request) const = 0;
};

}  // namespace hadrel::browser
