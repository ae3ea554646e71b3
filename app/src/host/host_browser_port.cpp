#include <hadrel_lib/host/host_browser_port.hpp>

#include <hadrel_lib/host/host_capability_flags.hpp>
#include <hadrel_lib/host/host_events.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app {
namespace host_browser_port_detail {

// The pending operation: it owns the port and the request it would send.
template <class T>
boost::asio::awaitable<browser::BrowserResult<T>> pending_browser_request(std::shared_ptr<const HostBrowserPort> port,
                                                                          std::string op, nlohmann::json params) {
  (void)port;
  (void)params;
  co_return std::unexpected(
      fmt::format("NOT_AVAILABLE_IN_BUILD: the host browser request \"{}\" is not available in this build", op));
}

}  // namespace host_browser_port_detail

using namespace host_browser_port_detail;

bool HostBrowserPort::available() const {
  return host_capabilities_declared() && host_capability_flags().embedded_browser;
}

std::shared_ptr<browser::BrowserPort> HostBrowserPort::bind_target(std::string_view target) const {
  const std::string_view trimmed = util::trim_unicode(target);
  if (trimmed.empty()) return nullptr;
  return std::make_shared<HostBrowserPort>(events_, replies_, std::string(trimmed));
}

boost::asio::awaitable<browser::BrowserResult<std::string>> HostBrowserPort::ensure_open(std::string session_id,
                                                                                        std::string url) const {
  return pending_browser_request<std::string>(shared_from_this(), "ensure_open",
                                              {{"sessionId", std::move(session_id)}, {"url", std::move(url)}});
}

boost::asio::awaitable<browser::BrowserResult<std::string>> HostBrowserPort::ensure_open_on_surface(
    std::string session_id, std::string surface_id, std::string url) const {
  return pending_browser_request<std::string>(
      shared_from_this(), "ensure_open",
      {{"sessionId", std::move(session_id)}, {"surfaceId", std::move(surface_id)}, {"url", std::move(url)}});
}

boost::asio::awaitable<browser::BrowserResult<nlohmann::json>> HostBrowserPort::navigate(std::string surface_id,
                                                                                        std::string url) const {
  return pending_browser_request<nlohmann::json>(shared_from_this(), "navigate",
                                                 {{"surfaceId", std::move(surface_id)}, {"url", std::move(url)}});
}

boost::asio::awaitable<browser::BrowserResult<nlohmann::json>> HostBrowserPort::reload(std::string surface_id) const {
  return pending_browser_request<nlohmann::json>(shared_from_this(), "reload", {{"surfaceId", std::move(surface_id)}});
}

boost::asio::awaitable<browser::BrowserResult<std::string>> HostBrowserPort::current_url(std::string surface_id) const {
  return pending_browser_request<std::string>(shared_from_this(), "current_url", {{"surfaceId", std::move(surface_id)}});
}

boost::asio::awaitable<browser::BrowserResult<std::string>> HostBrowserPort::eval(std::string surface_id,
                                                                                 std::string script) const {
  return pending_browser_request<std::string>(shared_from_this(), "eval",
                                              {{"surfaceId", std::move(surface_id)}, {"script", std::move(script)}});
}

boost::asio::awaitable<browser::BrowserResult<nlohmann::json>> HostBrowserPort::visible_blocks(
    std::string surface_id, nlohmann::json request) const {
  return pending_browser_request<nlohmann::json>(shared_from_this(), "visible_blocks",
                                                 {{"surfaceId", std::move(surface_id)}, {"request", std::move(request)}});
}

std::shared_ptr<HostBrowserPort> make_host_browser_port() {
  return std::make_shared<HostBrowserPort>(host_event_bus(), std::make_shared<PendingBrowserReplies>());
}

}  // namespace hadrel::app
#pragma GCC diagnostic pop
