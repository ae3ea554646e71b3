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
#include <iterator>
#include <optional>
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

}  // namespace plugin_mcp_warmup_detail

using namespace plugin_mcp_warmup_detail;

boost::asio::awaitable<PluginMcpWarmupResult> warm_plugin_mcp_catalogs(
    std::vector<std::shared_ptr<PluginMcpCatalog>> catalogs, util::CancellationToken run_cancel,
    Clock::time_point deadline, std::size_t in_flight, std::chrono::milliseconds settle) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Job {
    std::size_t catalog;
    std::string server;
  };
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < catalogs.size(); ++i) {
    if (!catalogs[i]) continue;
    for (auto& server : catalogs[i]->server_names()) jobs.push_back(Job{i, std::move(server)});
  }
  PluginMcpWarmupResult result;
  if (jobs.empty()) co_return result;
  const std::size_t limit = std::max<std::size_t>(in_flight, 1);
  auto executor = co_await boost::asio::this_coro::executor;
  auto finished = std::make_shared<Finished>(executor, jobs.size());
  // Ends the starts still running when the warm-up gives up; the catalogs themselves stay open.
  std::vector<util::CancellationToken> stops;
  for (const auto& catalog : catalogs) {
    stops.push_back(catalog ? catalog->cancellation().child_token() : util::CancellationToken());
  }
  std::vector<bool> done_jobs(jobs.size(), false);
  std::size_t next = 0;
  std::size_t running = 0;
  std::size_t done = 0;
  auto take = [&](std::size_t index) {
    done_jobs[index] = true;
    ++done;
    --running;
  };
  auto gave_up = [&](PluginMcpWarmup end) {
    for (auto& stop : stops) stop.cancel();
    while (finished->try_receive([&](boost::system::error_code, std::size_t index) { take(index); })) {
    }
    result.end = end;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      if (!done_jobs[j]) result.unfinished.emplace_back(jobs[j].catalog, jobs[j].server);
    }
  };

  for (;;) {
    while (running < limit && next < jobs.size() && !run_cancel.is_cancelled()) {
      const Job& job = jobs[next];
      boost::asio::co_spawn(catalogs[job.catalog]->executor(),
                            start_one(catalogs[job.catalog], job.server, stops[job.catalog], finished, next),
                            boost::asio::detached);
      ++next;
      ++running;
    }
    if (done == jobs.size()) co_return result;

    bool took = false;
    bool ended = false;
    const std::size_t first = first_branch();
    for (std::size_t k = 0; k < 3 && !took && !ended; ++k) {
      switch ((first + k) % 3) {
        case 0:
          if (Clock::now() >= deadline) {
            gave_up(PluginMcpWarmup::timed_out);
            ended = true;
          }
          break;
        case 1:
          if (run_cancel.is_cancelled()) {
            gave_up(PluginMcpWarmup::cancelled);
            ended = true;
          }
          break;
        default:
          while (finished->try_receive([&](boost::system::error_code, std::size_t index) {
            take(index);
            took = true;
          })) {
          }
      }
    }
    if (ended) break;
    if (took) continue;

    boost::asio::steady_timer timer(executor, deadline);
    // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
    auto receiving = finished->async_receive(boost::asio::use_awaitable);
    auto cancelling = run_cancel.cancelled();
    auto expiry = timer.async_wait(boost::asio::use_awaitable);
    auto racing = std::move(receiving) || std::move(cancelling) || std::move(expiry);
    auto woken = co_await std::move(racing);
    if (woken.index() == 0) take(std::get<0>(woken));
  }

  // The abandoned starts close what they had opened; they get at most `settle` for it.
  const auto settled_by = Clock::now() + settle;
  while (running > 0 && Clock::now() < settled_by) {
    boost::asio::steady_timer timer(executor, settled_by);
    auto receiving = finished->async_receive(boost::asio::use_awaitable);
    auto expiry = timer.async_wait(boost::asio::use_awaitable);
    auto racing = std::move(receiving) || std::move(expiry);
    auto woken = co_await std::move(racing);
    if (woken.index() == 0) take(std::get<0>(woken));
  }
  co_return result;
}

boost::asio::awaitable<PluginMcpWarmup> warm_plugin_mcp_catalog(std::shared_ptr<PluginMcpCatalog> catalog,
                                                                util::CancellationToken run_cancel,
                                                                Clock::time_point deadline, std::size_t in_flight) {
  auto warming = warm_plugin_mcp_catalogs({std::move(catalog)}, std::move(run_cancel), deadline, in_flight);
  const PluginMcpWarmupResult warmed = co_await std::move(warming);
  co_return warmed.end;
}

boost::asio::awaitable<std::expected<std::vector<PluginMcpServerToolEntries>, std::string>> list_plugin_mcp_server_tools(
    std::shared_ptr<PluginMcpCatalog> catalog) {
  std::vector<PluginMcpServerToolEntries> out;
  if (!catalog) co_return out;
  if (catalog->is_closed()) co_return std::unexpected(std::string(extensions::kPluginMcpCatalogClosed));
  auto listing = catalog->list_server_tools();
  auto groups = co_await std::move(listing);
  if (!groups) co_return std::unexpected(std::move(groups.error().message));
  for (auto& group : *groups) {
    if (!catalog->entry(group.server)) continue;
    std::vector<PluginMcpToolEntry> entries;
    std::optional<std::string> failure;
    for (auto& tool : group.tools) {
      auto name = catalog->intern_tool_name(group.server, tool.name);
      if (!name) {
        failure = std::move(name.error());
        break;
      }
      entries.push_back(PluginMcpToolEntry{group.server, std::move(*name), std::move(tool)});
    }
    PluginMcpServerToolEntries server{group.server, std::move(entries)};
    if (failure) server.tools = std::unexpected(std::move(*failure));
    out.push_back(std::move(server));
  }
  co_return out;
}

boost::asio::awaitable<std::expected<std::vector<PluginMcpToolEntry>, std::string>> collect_plugin_mcp_tools(
    std::shared_ptr<PluginMcpCatalog> catalog) {
  auto listing = list_plugin_mcp_server_tools(std::move(catalog));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<PluginMcpToolEntry> entries;
  for (auto& server : *listed) {
    if (!server.tools) co_return std::unexpected(std::move(server.tools.error()));
    std::move(server.tools->begin(), server.tools->end(), std::back_inserter(entries));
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

boost::asio::awaitable<void> close_run_plugin_mcp(std::shared_ptr<PluginCatalogueSnapshot> tools,
                                                  std::chrono::milliseconds budget) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!tools || tools->catalogs.empty()) co_return;
  // Every catalog refuses new work before any session is closed.
  for (auto& catalog : tools->catalogs) catalog->mark_closed();
  auto executor = co_await boost::asio::this_coro::executor;
  auto closed = std::make_shared<Finished>(executor, tools->catalogs.size());
  for (std::size_t i = 0; i < tools->catalogs.size(); ++i) {
    boost::asio::co_spawn(executor, close_plugin_mcp_catalog(tools->catalogs[i], budget),
                          [closed, i](std::exception_ptr) { closed->try_send(boost::system::error_code{}, i); });
  }
  for (std::size_t n = 0; n < tools->catalogs.size(); ++n) {
    auto receiving = closed->async_receive(boost::asio::use_awaitable);
    co_await std::move(receiving);
  }
}

PluginMcpCloseGuard::~PluginMcpCloseGuard() {
  std::shared_ptr<PluginCatalogueSnapshot> tools;
  try {
    tools = source_ ? source_() : nullptr;
  } catch (...) {
    return;
  }
  if (!tools) return;
  for (auto& catalog : tools->catalogs) {
    if (catalog->is_closed()) continue;  // closed already: its sessions are gone
    // Pending starts and calls stop at once; the sessions close on the
    // catalog's executor afterwards, within the close budget.
    catalog->mark_closed();
    boost::asio::co_spawn(catalog->executor(), close_plugin_mcp_catalog(catalog), boost::asio::detached);
  }
}

}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
