#include <hadrel_extensions/mcp/plugin_catalog.hpp>

#include <hadrel_extensions/mcp/plugin_tool_names.hpp>
#include <hadrel_util/runtime.hpp>
#include <hadrel_util/task_spawner.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <variant>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::extensions {
namespace plugin_catalog_detail {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTimedOut = "plugin MCP operation timed out";
constexpr std::string_view kCancelled = "plugin MCP operation cancelled";

std::atomic<std::uint64_t> g_catalog_ids{0};

enum class RaceEnd : std::uint8_t { done, timed_out, cancelled };

template <class T>
struct Raced {
  RaceEnd end = RaceEnd::done;
  std::optional<T> value;
};

// The operation against two cancellation tokens and a deadline; whichever
// ends first decides, and the others are abandoned.
template <class T>
boost::asio::awaitable<Raced<T>> race(boost::asio::awaitable<T> op, util::CancellationToken a,
                                      util::CancellationToken b, Clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (a.is_cancelled() || b.is_cancelled()) co_return Raced<T>{RaceEnd::cancelled, std::nullopt};
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto first_cancel = a.cancelled();
  auto second_cancel = b.cancelled();
  auto expiry = timer.async_wait(boost::asio::use_awaitable);
  auto racing = std::move(op) || std::move(first_cancel) || std::move(second_cancel) || std::move(expiry);
  auto r = co_await std::move(racing);
  switch (r.index()) {
    case 0:
      co_return Raced<T>{RaceEnd::done, std::move(std::get<0>(r))};
    case 3:
      co_return Raced<T>{RaceEnd::timed_out, std::nullopt};
    default:
      co_return Raced<T>{RaceEnd::cancelled, std::nullopt};
  }
}

// Closes a session that is not kept; a close that hangs is abandoned at the limit.
boost::asio::awaitable<void> close_within(std::shared_ptr<McpSession> session, Clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  try {
    auto closing = session->close();
    auto expiry = timer.async_wait(boost::asio::use_awaitable);
    auto racing = std::move(closing) || std::move(expiry);
    co_await std::move(racing);
  } catch (...) {
    // The session is dropped either way.
  }
}

PluginMcpServerOutcome failed(std::string message) {
  return PluginMcpServerOutcome{PluginMcpServerState::failed, {}, std::move(message)};
}

PluginMcpServerOutcome from_mcp_error(const McpError& e) {
  if (e.code && *e.code == kMcpAuthRequiredCode) {
    return PluginMcpServerOutcome{PluginMcpServerState::auth_required, {}, e.message};
  }
  return failed(e.message);
}

PluginMcpError catalog_error(PluginMcpErrorKind kind, std::string message) { return PluginMcpError{std::move(message), kind}; }

PluginMcpError not_in_catalog(std::string_view server) {
  return catalog_error(PluginMcpErrorKind::unknown, fmt::format("plugin MCP server `{}` is not in this catalog", server));
}

bool non_empty_text(const nlohmann::json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_string() && !it->get<std::string>().empty();
}

}  // namespace plugin_catalog_detail

using namespace plugin_catalog_detail;

std::string_view PluginMcpError::code() const noexcept {
  switch (kind) {
    case PluginMcpErrorKind::revoked:
      return "PLUGIN_MCP_REVOKED";
    case PluginMcpErrorKind::config_invalid:
      return "PLUGIN_MCP_CONFIG_INVALID";
    case PluginMcpErrorKind::timeout:
      return "PLUGIN_MCP_TIMEOUT";
    case PluginMcpErrorKind::auth_required:
      return "PLUGIN_MCP_AUTH_REQUIRED";
    default:
      return "PLUGIN_MCP_UNAVAILABLE";
  }
}

PluginMcpServerEntry plugin_mcp_server_entry(std::string plugin_id, std::string revision_id, std::string name,
                                             nlohmann::json config) {
  PluginMcpServerEntry e;
  e.plugin_id = std::move(plugin_id);
  e.revision_id = std::move(revision_id);
  e.name = std::move(name);
  if (config.is_object()) {
    if (auto it = config.find("enabled"); it != config.end() && it->is_boolean()) e.enabled = it->get<bool>();
    if (!non_empty_text(config, "command") && !non_empty_text(config, "url")) {
      e.config_problem = "command: a server needs a \"command\" or a \"url\"";
    }
  } else {
    e.config_problem = "config: not an object";
  }
  e.config = std::move(config);
  return e;
}

std::expected<std::shared_ptr<PluginMcpCatalog>, PluginMcpError> PluginMcpCatalog::create(
    std::vector<PluginMcpServerEntry> entries, std::shared_ptr<McpSessionStarter> starter, util::CancellationToken cancel,
    std::optional<boost::asio::any_io_executor> executor, PluginMcpCatalogLimits limits) {
  if (!executor) {
    auto* runtime = util::Runtime::current();
    if (!runtime) {
      return std::unexpected(catalog_error(
          PluginMcpErrorKind::failed,
          fmt::format("plugin MCP catalog needs a TaskSpawner: {}",
                      util::spawn_error_message(util::SpawnError::runtime_unavailable))));
    }
    executor = runtime->executor();
  }
  std::shared_ptr<PluginMcpCatalog> catalog(new PluginMcpCatalog());
  catalog->id_ = g_catalog_ids.fetch_add(1);
  catalog->entries_ = std::move(entries);
  catalog->starter_ = std::move(starter);
  catalog->cancel_ = std::move(cancel);
  catalog->executor_ = std::move(*executor);
  catalog->limits_ = limits;
  catalog->sessions_lock_ = util::AsyncSemaphore::create(1);
  return catalog;
}

std::vector<std::string> PluginMcpCatalog::server_names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.name);
  return out;
}

const PluginMcpServerEntry* PluginMcpCatalog::entry(std::string_view server) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.name == server; });
  return it == entries_.end() ? nullptr : &*it;
}

void PluginMcpCatalog::set_outcome(const std::string& server, PluginMcpServerOutcome outcome) {
  std::lock_guard lock(state_mutex_);
  outcomes_[server] = std::move(outcome);
}

std::optional<PluginMcpServerOutcome> PluginMcpCatalog::outcome(std::string_view server) const {
  std::lock_guard lock(state_mutex_);
  auto it = outcomes_.find(std::string(server));
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

boost::asio::awaitable<PluginMcpServerOutcome> PluginMcpCatalog::start_server(std::string server,
                                                                              util::CancellationToken stop) {
  auto self = shared_from_this();
  const PluginMcpServerEntry* e = entry(server);
  if (!e) co_return failed(not_in_catalog(server).message);
  auto settle = [&](PluginMcpServerOutcome outcome) {
    if (!is_closed()) set_outcome(server, outcome);
    return outcome;
  };
  if (is_closed()) co_return failed(std::string(kPluginMcpCatalogClosed));
  // The configuration is checked before anything is started.
  if (!e->enabled) co_return settle(failed(fmt::format("plugin MCP `{}` is disabled in config", server)));
  if (e->config_problem) {
    co_return settle(failed(fmt::format("plugin MCP `{}` 含不可执行配置：{}", server, *e->config_problem)));
  }
  if (e->missing_credential) {
    co_return settle(PluginMcpServerOutcome{PluginMcpServerState::auth_required, {},
                                            fmt::format("plugin MCP `{}` 缺少显式宿主凭据：{}", server, *e->missing_credential)});
  }
  if (!starter_) {
    co_return settle(failed(fmt::format("{}: MCP client sessions are not available in this build", kNotAvailableInBuildCode)));
  }
  set_outcome(server, PluginMcpServerOutcome{PluginMcpServerState::starting, {}, {}});
  const auto deadline = Clock::now() + limits_.start;
  const std::string timed_out = fmt::format("plugin MCP {} timed out", server);

  std::shared_ptr<McpSession> session;
  std::vector<ListedMcpTool> tools;
  try {
    auto starting = race(starter_->start(McpServerLaunch{e->plugin_id, server, e->config}), cancel_, stop, deadline);
    auto started = co_await std::move(starting);
    if (started.end == RaceEnd::timed_out) co_return settle(failed(timed_out));
    if (started.end == RaceEnd::cancelled) co_return settle(failed(std::string(kCancelled)));
    if (!*started.value) co_return settle(from_mcp_error(started.value->error()));
    session = std::move(**started.value);
    auto listing = race(session->list_tools(), cancel_, stop, deadline);
    auto listed = co_await std::move(listing);
    std::optional<PluginMcpServerOutcome> refused;
    if (listed.end == RaceEnd::timed_out) refused = failed(timed_out);
    if (listed.end == RaceEnd::cancelled) refused = failed(std::string(kCancelled));
    if (!refused && !*listed.value) refused = from_mcp_error(listed.value->error());
    if (refused) {
      auto closing = close_within(std::move(session), limits_.start);
      co_await std::move(closing);
      co_return settle(std::move(*refused));
    }
    tools = std::move(**listed.value);
  } catch (...) {
    co_return settle(failed(util::panic_text(std::current_exception())));
  }
  auto registering = register_session(server, session);
  if (auto registered = co_await std::move(registering); !registered) {
    co_return settle(failed(registered.error().message));
  }
  co_return settle(PluginMcpServerOutcome{PluginMcpServerState::ready, std::move(tools), {}});
}

boost::asio::awaitable<std::expected<void, PluginMcpError>> PluginMcpCatalog::register_session(
    const std::string& server, std::shared_ptr<McpSession> session) {
  std::shared_ptr<McpSession> unused;
  bool closed = false;
  {
    auto acquiring = sessions_lock_->acquire();
    auto permit = co_await std::move(acquiring);
    closed = is_closed();
    if (closed || sessions_.contains(server)) {
      unused = std::move(session);
    } else {
      sessions_.emplace(server, std::move(session));
    }
  }
  // A session that cannot be kept is closed here, so none outlives the catalog.
  if (unused) {
    auto closing = close_within(std::move(unused), limits_.start);
    co_await std::move(closing);
  }
  if (closed) co_return std::unexpected(catalog_error(PluginMcpErrorKind::closed, std::string(kPluginMcpCatalogClosed)));
  co_return std::expected<void, PluginMcpError>{};
}

boost::asio::awaitable<std::shared_ptr<McpSession>> PluginMcpCatalog::live_session(const std::string& server) {
  auto acquiring = sessions_lock_->acquire();
  auto permit = co_await std::move(acquiring);
  auto it = sessions_.find(server);
  co_return it == sessions_.end() ? nullptr : it->second;
}

boost::asio::awaitable<std::expected<std::vector<PluginMcpServerTools>, PluginMcpError>>
PluginMcpCatalog::list_server_tools() const {
  if (is_closed()) co_return std::unexpected(catalog_error(PluginMcpErrorKind::closed, std::string(kPluginMcpCatalogClosed)));
  std::vector<PluginMcpServerTools> groups;
  std::lock_guard lock(state_mutex_);
  for (const auto& e : entries_) {
    auto it = outcomes_.find(e.name);
    if (it == outcomes_.end() || it->second.state != PluginMcpServerState::ready) continue;
    groups.push_back(PluginMcpServerTools{e.name, it->second.tools});
  }
  co_return groups;
}

std::expected<std::string, std::string> PluginMcpCatalog::intern_tool_name(std::string_view server,
                                                                           std::string_view tool) const {
  if (is_closed()) return std::unexpected(std::string(kPluginMcpCatalogClosed));
  const PluginMcpServerEntry* e = entry(server);
  if (!e) return std::unexpected(not_in_catalog(server).message);
  return plugin_mcp_tool_names().intern(
      PluginMcpToolIdentity{e->plugin_id, e->revision_id, "mcpServers", e->name, std::string(tool)});
}

boost::asio::awaitable<std::expected<nlohmann::json, PluginMcpError>> PluginMcpCatalog::call_tool(
    std::string server, std::string tool, nlohmann::json arguments, util::CancellationToken caller) {
  auto self = shared_from_this();
  auto closed = [] { return std::unexpected(catalog_error(PluginMcpErrorKind::closed, std::string(kPluginMcpCatalogClosed))); };
  auto cancelled = [] { return std::unexpected(catalog_error(PluginMcpErrorKind::cancelled, std::string(kCancelled))); };
  if (is_closed()) co_return closed();
  if (cancel_.is_cancelled() || caller.is_cancelled()) co_return cancelled();
  if (!entry(server)) co_return std::unexpected(not_in_catalog(server));
  const auto known = outcome(server);
  if (known && known->state != PluginMcpServerState::ready && known->state != PluginMcpServerState::starting) {
    const auto kind = known->state == PluginMcpServerState::auth_required ? PluginMcpErrorKind::auth_required
                                                                          : PluginMcpErrorKind::failed;
    co_return std::unexpected(catalog_error(kind, known->message));
  }
  const bool listed = known && std::any_of(known->tools.begin(), known->tools.end(), [&](const auto& t) { return t.name == tool; });
  if (!listed) {
    co_return std::unexpected(catalog_error(
        PluginMcpErrorKind::not_allowed, fmt::format("plugin MCP tool `{}` is not an allowed listed target on `{}`", tool, server)));
  }
  auto looking = live_session(server);
  auto session = co_await std::move(looking);
  if (!session) co_return std::unexpected(not_in_catalog(server));
  if (is_closed()) co_return closed();
  const auto limit = std::max(limits_.call, std::chrono::milliseconds(1));
  try {
    auto calling = race(session->call_tool(tool, std::move(arguments)), cancel_, caller, Clock::now() + limit);
    auto called = co_await std::move(calling);
    if (called.end == RaceEnd::timed_out) {
      co_return std::unexpected(catalog_error(PluginMcpErrorKind::timeout, std::string(kTimedOut)));
    }
    if (called.end == RaceEnd::cancelled) co_return cancelled();
    if (!*called.value) {
      const auto& e = called.value->error();
      const bool auth = e.code && *e.code == kMcpAuthRequiredCode;
      co_return std::unexpected(catalog_error(auth ? PluginMcpErrorKind::auth_required : PluginMcpErrorKind::failed, e.message));
    }
    co_return std::move(**called.value);
  } catch (...) {
    co_return std::unexpected(catalog_error(PluginMcpErrorKind::failed, util::panic_text(std::current_exception())));
  }
}

void PluginMcpCatalog::mark_closed() {
  closed_.store(true);
  cancel_.cancel();
}

boost::asio::awaitable<std::vector<std::pair<std::string, std::shared_ptr<McpSession>>>> PluginMcpCatalog::take_sessions() {
  auto acquiring = sessions_lock_->acquire();
  auto permit = co_await std::move(acquiring);
  std::vector<std::pair<std::string, std::shared_ptr<McpSession>>> out(std::make_move_iterator(sessions_.begin()),
                                                                       std::make_move_iterator(sessions_.end()));
  sessions_.clear();
  co_return out;
}

void PluginMcpCatalog::drop_server_state() {
  std::map<std::string, PluginMcpServerOutcome> dropped;
  std::lock_guard lock(state_mutex_);
  dropped.swap(outcomes_);
}

}  // namespace hadrel::extensions
#pragma GCC diagnostic pop
