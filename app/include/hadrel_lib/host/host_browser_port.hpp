// The browser port over the desktop shell's embedded page: available while
// the shell has declared its capabilities and the embedded browser among
// them; bound copies share the host connection of the port they came from.
// The page operations travel as host browser requests, an exchange that is
// not in this build: awaiting one answers NOT_AVAILABLE_IN_BUILD.
// Immutable after construction; safe for concurrent use.
#pragma once

#include <device_agent/host_event.hpp>
#include <hadrel_browser/browser_port.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace hadrel::app {

// The answers the host ports await from the shell for browser requests.
class PendingBrowserReplies {};

class HostBrowserPort final : public browser::BrowserPort, public std::enable_shared_from_this<HostBrowserPort> {
 public:
  HostBrowserPort(std::shared_ptr<device_agent::HostEventBus> events, std::shared_ptr<PendingBrowserReplies> replies,
                  std::string target = {})
      : events_(std::move(events)), replies_(std::move(replies)), target_(std::move(target)) {}

  const std::string& target() const noexcept { return target_; }
  const std::shared_ptr<device_agent::HostEventBus>& events() const noexcept { return events_; }
  const std::shared_ptr<PendingBrowserReplies>& replies() const noexcept { return replies_; }

  bool available() const override;
  std::shared_ptr<browser::BrowserPort> bind_target(std::string_view target) const override;

  boost::asio::awaitable<browser::BrowserResult<std::string>> ensure_open(std::string session_id,
                                                                         std::string url) const override;
  boost::asio::awaitable<browser::BrowserResult<std::string>> ensure_open_on_surface(std::string session_id,
                                                                                    std::string surface_id,
                                                                                    std::string url) const override;
  boost::asio::awaitable<browser::BrowserResult<nlohmann::json>> navigate(std::string surface_id,
                                                                         std::string url) const override;
  boost::asio::awaitable<browser::BrowserResult<nlohmann::json>> reload(std::string surface_id) const override;
  boost::asio::awaitable<browser::BrowserResult<std::string>> current_url(std::string surface_id) const override;
  boost::asio::awaitable<browser::BrowserResult<std::string>> eval(std::string surface_id,
                                                                  std::string script) const override;
  boost::asio::awaitable<browser::BrowserResult<nlohmann::json>> visible_blocks(std::string surface_id,
                                                                               nlohmann::json request) const override;

 private:
  std::shared_ptr<device_agent::HostEventBus> events_;
  std::shared_ptr<PendingBrowserReplies> replies_;
  std::string target_;  // empty for the unbound port
};

// The unbound port over this process's host event bus.
std::shared_ptr<HostBrowserPort> make_host_browser_port();

}  // namespace hadrel::app
