#include <hadrel_lib/agent/setup/plugin_mcp_warmup.hpp>

#include <hadrel_lib/agent/setup/plugin_mcp_tools.hpp>
#include <hadrel_util/log.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {
namespace plugin_mcp_warmup_detail {

using Clock = std::chrono::steady_clock;
using extensions::PluginMcpCatalog;
using extensions::PluginMcpServerState;
using Finished = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

// The branch tried first on each poll rotates from a random start, so that a
// steady stream of finished starts never hides the deadline or the cancellation.
std::size_t first_branch() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<std::size_t>(rng() % 3);
}

boost::asio::awaitable<void> start_one(std::shared_ptr<PluginMcpCatalog> catalog, std::string server,
                                       util::CancellationToken stop, std::shared_ptr<Finished> finished,
                                       std::size_t index) {
  auto starting = catalog->start_server(std::move(server), std::move(stop));
  co_await std::move(starting);
  finished->try_send(boost::system::error_code{}, index);
}

std::string_view outcome_code(PluginMcpServerState state) {
  return state == PluginMcpServerState::auth_required ? "PLUGIN_MCP_AUTH_REQUIRED" : "PLUGIN_MCP_UNAVAILABLE";
}

}  // namespace plugin_mcp_warmup_detail

using namespace plugin_mcp_warmup_detail;

boost::asio::awaitable<PluginMcpWarmup> warm_plugin_mcp_catalog(std::shared_ptr<PluginMcpCatalog> catalog,
                                                                util::CancellationToken run_cancel,
                                                                Clock::time_point deadline, std::size_t in_flight) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::vector<std::string> servers = catalog ? catalog->server_names() : std::vector<std::string>{};
  if (servers.empty()) co_return PluginMcpWarmup::completed;
  const std::size_t limit = std::max<std::size_t>(in_flight, 1);
  auto executor = co_await boost::asio::this_coro::executor;
  auto finished = std::make_shared<Finished>(executor, servers.size());
  // Ends the starts still running when the warm-up gives up; the catalog itself stays open.
  util::CancellationToken stop = catalog->cancellation().child_token();
  std::size_t next = 0;
  std::size_t running = 0;
  std::size_t done = 0;
  auto gave_up = [&](PluginMcpWarmup result) {
    stop.cancel();
    return result;
  };

  for (;;) {
    while (running < limit && next < servers.size() && !run_cancel.is_cancelled()) {
      boost::asio::co_spawn(catalog->executor(), start_one(catalog, servers[next], stop, finished, next),
                            boost::asio::detached);
      ++next;
      ++running;
    }
    if (done == servers.size()) co_return PluginMcpWarmup::completed;

    bool took = false;
    const std::size_t first = first_branch();
    for (std::size_t k = 0; k < 3 && !took; ++k) {
      switch ((first + k) % 3) {
        case 0:
          if (Clock::now() >= deadline) co_return gave_up(PluginMcpWarmup::timed_out);
          break;
        case 1:
          if (run_cancel.is_cancelled()) co_return gave_up(PluginMcpWarmup::cancelled);
          break;
        default:
          while (finished->try_receive([&](boost::system::error_code, std::size_t) {
            ++done;
            --running;
            took = true;
          })) {
          }
      }
    }
    if (took) continue;

    boost::asio::steady_timer timer(executor, deadline);
    // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
    auto receiving = finished->async_receive(boost::asio::use_awaitable);
    auto cancelling = run_cancel.cancelled();
    auto expiry = timer.async_wait(boost::asio::use_awaitable);
    auto racing = std::move(receiving) || std::move(cancelling) || std::move(expiry);
    auto woken = co_await std::move(racing);
    if (woken.index() == 0) {
      ++done;
      --running;
    }
  }
}

boost::asio::awaitable<std::expected<std::vector<PluginMcpToolEntry>, std::string>> collect_plugin_mcp_tools(
    std::shared_ptr<PluginMcpCatalog> catalog) {
  if (!catalog) co_return std::vector<PluginMcpToolEntry>{};
  if (catalog->is_closed()) co_return std::unexpected(std::string(extensions::kPluginMcpCatalogClosed));
  auto listing = catalog->list_server_tools();
  auto groups = co_await std::move(listing);
  if (!groups) co_return std::unexpected(std::move(groups.error().message));
  std::vector<PluginMcpToolEntry> entries;
  for (auto& group : *groups) {
    if (!catalog->entry(group.server)) continue;
    for (auto& tool : group.tools) {
      auto name = catalog->intern_tool_name(group.server, tool.name);
      if (!name) co_return std::unexpected(std::move(name.error()));
      entries.push_back(PluginMcpToolEntry{group.server, std::move(*name), std::move(tool)});
    }
  }
  co_return entries;
}

boost::asio::awaitable<void> close_plugin_mcp_catalog(std::shared_ptr<PluginMcpCatalog> catalog,
                                                      std::chrono::milliseconds budget) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!catalog) co_return;
  catalog->mark_closed();
  auto taking = catalog->take_sessions();
  auto sessions = co_await std::move(taking);
  catalog->drop_server_state();
  const auto deadline = Clock::now() + budget;
  auto executor = co_await boost::asio::this_coro::executor;
  for (auto& [server, session] : sessions) {
    if (Clock::now() >= deadline) break;
    boost::asio::steady_timer timer(executor, deadline);
    try {
      auto closing = session->close();
      auto expiry = timer.async_wait(boost::asio::use_awaitable);
      auto racing = std::move(closing) || std::move(expiry);
      auto closed = co_await std::move(racing);
      if (closed.index() == 1) break;  // the budget ran out; the rest are dropped unclosed
    } catch (...) {
      // A failing close costs only its own time.
    }
    session.reset();
  }
}

boost::asio::awaitable<std::shared_ptr<PluginMcpRunTools>> open_run_plugin_mcp(
    std::shared_ptr<const PluginRuntimeSnapshot> snapshot, std::shared_ptr<extensions::McpSessionStarter> starter,
    util::CancellationToken run_cancel, PluginMcpWarmupOptions options) {
  if (!snapshot) co_return nullptr;
  auto out = std::make_shared<PluginMcpRunTools>();
  auto executor = co_await boost::asio::this_coro::executor;
  for (const auto& plugin : snapshot->plugins) {
    if (!plugin.has(PluginComponentKind::mcp)) continue;
    auto servers = plugin_mcp_servers(plugin);
    if (!servers) {
      out->add_diagnostic(std::move(servers.error()));
      continue;
    }
    if (servers->empty()) continue;
    std::vector<extensions::PluginMcpServerEntry> entries;
    for (auto& s : *servers) {
      entries.push_back(extensions::plugin_mcp_server_entry(plugin.id, "", s.name,
                                                            nlohmann::json::parse(s.config, nullptr, false)));
    }
    auto catalog = PluginMcpCatalog::create(std::move(entries), starter, run_cancel.child_token(), executor);
    if (!catalog) {
      out->add_diagnostic({plugin.id, std::string(catalog.error().code()), catalog.error().message});
      continue;
    }
    out->catalogs.push_back(std::move(*catalog));
  }
  if (out->catalogs.empty() && out->diagnostics().empty()) co_return nullptr;

  const auto deadline = Clock::now() + options.deadline;
  for (std::size_t i = 0; i < out->catalogs.size(); ++i) {
    auto& catalog = out->catalogs[i];
    auto warming = warm_plugin_mcp_catalog(catalog, run_cancel, deadline, options.in_flight);
    const PluginMcpWarmup warmed = co_await std::move(warming);
    const std::string plugin_id = catalog->entry(catalog->server_names().front())->plugin_id;
    for (const auto& server : catalog->server_names()) {
      auto outcome = catalog->outcome(server);
      if (outcome && outcome->state == PluginMcpServerState::ready) continue;
      const bool pending = !outcome || outcome->state == PluginMcpServerState::starting;
      std::string message = pending ? (warmed == PluginMcpWarmup::cancelled ? "plugin MCP operation cancelled"
                                                                            : "plugin MCP " + server + " timed out")
                                    : outcome->message;
      out->add_diagnostic({plugin_id, std::string(outcome_code(outcome ? outcome->state : PluginMcpServerState::failed)),
                           std::move(message)});
    }
    auto collecting = collect_plugin_mcp_tools(catalog);
    auto collected = co_await std::move(collecting);
    if (!collected) {
      out->add_diagnostic({plugin_id, "PLUGIN_MCP_UNAVAILABLE", std::move(collected.error())});
      continue;
    }
    for (auto& entry : *collected) {
      std::string name = entry.name;
      out->by_name.emplace(std::move(name), PluginMcpRunTools::Indexed{i, std::move(entry)});
    }
  }
  co_return out;
}

PluginMcpCloseGuard::~PluginMcpCloseGuard() {
  if (!tools_) return;
  for (auto& catalog : tools_->catalogs) {
    // Pending starts and calls stop at once; the sessions close on the
    // catalog's executor after loop setup, within the close budget.
    catalog->mark_closed();
    boost::asio::co_spawn(catalog->executor(), close_plugin_mcp_catalog(catalog), boost::asio::detached);
  }
}

}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
