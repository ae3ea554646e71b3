#include <hadrel_hooks/run_hooks.hpp>

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <hadrel_util/log.hpp>
#include <hadrel_util/runtime.hpp>
#include <hadrel_util/task_spawner.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::hooks {
namespace run_hooks_detail {

using repos::RunHookCommand;
using repos::RunHookHandler;
using repos::RunHookHttp;

struct HookUrl {
  std::string scheme;
  std::string host;
  bool has_user = false;
  bool has_password = false;
};

struct CurlUrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// An absolute URL of any scheme, or the parser's message.
std::expected<HookUrl, std::string> parse_hook_url(std::string_view text) {
  const std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return std::unexpected(std::string("out of memory"));
  const std::string owned(text);
  if (owned.find('\0') != std::string::npos) return std::unexpected(std::string("malformed input to a URL function"));
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  HookUrl out;
  out.scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
  out.host = url_part(url.get(), CURLUPART_HOST).value_or("");
  out.has_user = !url_part(url.get(), CURLUPART_USER).value_or("").empty();
  out.has_password = url_part(url.get(), CURLUPART_PASSWORD).has_value();
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() == 9 && util::ascii_lower(host) == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loopback.s6_addr));
  }
  return false;
}

bool passes_loopback_rule(const HookUrl& url) {
  if (url.scheme != "http" && url.scheme != "https") return false;
  if (url.has_user || url.has_password) return false;
  return !url.host.empty() && is_loopback_host(url.host);
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool is_bad_header(std::string_view name, std::string_view value) {
  const std::string_view trimmed = util::trim_unicode(name);
  if (trimmed.empty() || has_line_break(name) || has_line_break(value)) return true;
  const std::string lower = util::ascii_lower(trimmed);
  return lower == "content-type" || lower.starts_with("ce-");
}

std::expected<void, std::string> check_command(std::string_view event, const RunHookCommand& command) {
  if (util::trim_unicode(command.command).empty()) return std::unexpected(fmt::format("{}: command is empty", event));
  if (command.args) {
    if (command.args->size() > kMaxRunHookArgs) {
      return std::unexpected(fmt::format("{}: command args exceed {}", event, kMaxRunHookArgs));
    }
    if (command.shell) return std::unexpected(fmt::format("{}: shell cannot be combined with command args", event));
  } else if (command.shell && *command.shell != "powershell" && *command.shell != "bash") {
    return std::unexpected(fmt::format("{}: unsupported shell: {}", event, *command.shell));
  }
  return check_run_hook_timeout(event, command.timeout);
}

std::expected<void, std::string> check_http(std::string_view event, const RunHookHttp& http) {
  if (auto timeout = check_run_hook_timeout(event, http.timeout); !timeout) return timeout;
  auto url = parse_hook_url(http.url);
  if (!url) return std::unexpected(fmt::format("{}: invalid URL: {}", event, url.error()));
  if (!passes_loopback_rule(*url)) {
    return std::unexpected(fmt::format("{}: only loopback HTTP hook URLs are allowed", event));
  }
  for (const auto& [name, value] : http.headers) {
    if (is_bad_header(name, value)) {
      return std::unexpected(fmt::format("{}: invalid or reserved HTTP header: {}", event, name));
    }
  }
  return {};
}

std::string_view handler_type_of(const RunHookHandler& handler) {
  return std::holds_alternative<RunHookCommand>(handler) ? "command" : "http";
}

void log_outcome(const RunHookEvent& event, const RunHookOutcome& outcome) {
  const auto log = util::logger("tolvane::hooks");
  if (outcome.ok) {
    log->debug("hook event={} type={} ok", outcome.event, outcome.handler_type);
    return;
  }
  const std::string status = outcome.status ? fmt::format("Some({})", *outcome.status) : std::string("None");
  log->warn("hook run={} event={} type={} status={} failed error={}", event.run_id, outcome.event,
            outcome.handler_type, status, outcome.error.value_or("unknown"));
}

boost::asio::awaitable<void> run_dispatch(RunHookHandlersRunner runner, RunHookEvent event,
                                          std::vector<RunHookHandler> handlers) {
  try {
    const std::vector<RunHookOutcome> outcomes = co_await runner(event, std::move(handlers));
    for (const RunHookOutcome& outcome : outcomes) log_outcome(event, outcome);
  } catch (...) {
    util::logger("tolvane::hooks")
        ->warn("hook run={} event={} dispatch failed error={}", event.run_id, event.hook_event_name,
               util::panic_text(std::current_exception()));
  }
}

boost::asio::awaitable<std::vector<RunHookOutcome>> run_unavailable(RunHookEvent event,
                                                                    std::vector<RunHookHandler> handlers) {
  std::vector<RunHookOutcome> outcomes;
  outcomes.reserve(handlers.size());
  for (const RunHookHandler& handler : handlers) {
    RunHookOutcome outcome;
    outcome.event = event.hook_event_name;
    outcome.handler_type = std::string(handler_type_of(handler));
    outcome.error = "NOT_AVAILABLE_IN_BUILD: run hook handlers are not available in this build";
    outcomes.push_back(std::move(outcome));
  }
  co_return outcomes;
}

}  // namespace run_hooks_detail

std::expected<void, std::string> check_run_hook_timeout(std::string_view event, std::uint64_t timeout) {
  if (timeout == 0 || timeout > kMaxRunHookTimeoutSecs) {
    return std::unexpected(fmt::format("{}: timeout must be between 1 and {} seconds", event, kMaxRunHookTimeoutSecs));
  }
  return {};
}

std::expected<void, std::string> validate_run_hooks(const repos::RunHooksSettings& hooks) {
  using namespace run_hooks_detail;
  std::size_t count = 0;
  for (const auto& [event, groups] : hooks.hooks) {
    if (std::find(kRunHookEventNames.begin(), kRunHookEventNames.end(), event) == kRunHookEventNames.end()) {
      return std::unexpected("unsupported hook event: " + event);
    }
    for (const repos::RunHookGroup& group : groups) {
      for (const RunHookHandler& handler : group.hooks) {
        if (++count > kMaxRunHookHandlers) {
          return std::unexpected(fmt::format("hook handler count exceeds {}", kMaxRunHookHandlers));
        }
        const auto checked = std::holds_alternative<RunHookCommand>(handler)
                                 ? check_command(event, std::get<RunHookCommand>(handler))
                                 : check_http(event, std::get<RunHookHttp>(handler));
        if (!checked) return checked;
      }
    }
  }
  return {};
}

bool is_loopback_hook_url(std::string_view url) {
  const auto parsed = run_hooks_detail::parse_hook_url(url);
  return parsed && run_hooks_detail::passes_loopback_rule(*parsed);
}

std::vector<repos::RunHookHandler> select_run_hook_handlers(const repos::RunHooksSettings& hooks,
                                                            const RunHookEvent& event) {
  std::vector<std::string_view> names = {event.hook_event_name};
  if (event.terminal && event.hook_event_name != "RunFinished") names.push_back("RunFinished");
  std::vector<repos::RunHookHandler> selected;
  for (const std::string_view name : names) {
    const auto found = hooks.hooks.find(std::string(name));
    if (found == hooks.hooks.end()) continue;
    for (const repos::RunHookGroup& group : found->second) {
      for (const repos::RunHookHandler& handler : group.hooks) {
        if (std::find(selected.begin(), selected.end(), handler) == selected.end()) selected.push_back(handler);
      }
    }
  }
  return selected;
}

RunHookHandlersRunner unavailable_run_hook_runner() { return run_hooks_detail::run_unavailable; }

void dispatch_run_hooks(repos::RunHooksSettings hooks, RunHookEvent event, RunHookHandlersRunner runner) {
  std::vector<repos::RunHookHandler> handlers = select_run_hook_handlers(hooks, event);
  if (handlers.empty()) return;
  boost::asio::co_spawn(util::task_runtime_handle().executor(),
                        run_hooks_detail::run_dispatch(std::move(runner), std::move(event), std::move(handlers)),
                        boost::asio::detached);
}

}  // namespace hadrel::hooks
