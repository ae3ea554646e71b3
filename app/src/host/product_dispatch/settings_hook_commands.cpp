#include "settings_command_parts.hpp"

#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hadrel_core/run_hooks_settings_writer.hpp>
#include <hadrel_lib/host/credential_secret_store.hpp>
#include <hadrel_lib/settings/settings_snapshot.hpp>
#include <hadrel_repos/settings_document.hpp>
#include <hadrel_util/clock.hpp>

namespace hadrel::app::product_dispatch {

namespace settings_hook_detail {

constexpr std::string_view kEventNameRequired = "eventName is required";

// The document bare, or wrapped once under `hooks` (recognised by its own `hooks` member).
const nlohmann::json& hooks_document_value(const nlohmann::json& args) {
  const nlohmann::json* wrapped = args_member(args, "hooks");
  return wrapped != nullptr && wrapped->is_object() && wrapped->contains("hooks") ? *wrapped : args;
}

nlohmann::json outcome_json(const hooks::RunHookOutcome& outcome) {
  return nlohmann::json{{"event", outcome.event},
                        {"handlerType", outcome.handler_type},
                        {"ok", outcome.ok},
                        {"status", outcome.status ? nlohmann::json(*outcome.status) : nlohmann::json()},
                        {"stdout", outcome.stdout_text},
                        {"stderr", outcome.stderr_text},
                        {"error", outcome.error ? nlohmann::json(*outcome.error) : nlohmann::json()}};
}

hooks::RunHookOutcome failed_task_outcome(const std::string& event, std::string error) {
  hooks::RunHookOutcome outcome;
  outcome.event = event;
  outcome.handler_type = "internal";
  outcome.error = std::move(error);
  return outcome;
}

std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "hook handler task failed";
  }
}

// One handler as a task of its own, giving its one outcome.
boost::asio::awaitable<hooks::RunHookOutcome> run_one_handler(hooks::RunHookHandlersRunner runner,
                                                              hooks::RunHookEvent event,
                                                              repos::RunHookHandler handler) {
  std::string name = event.hook_event_name;
  std::vector<repos::RunHookHandler> one;
  one.push_back(std::move(handler));
  auto pending = runner(std::move(event), std::move(one));
  std::vector<hooks::RunHookOutcome> outcomes = co_await std::move(pending);
  if (outcomes.empty()) co_return failed_task_outcome(name, "hook handler task ended without a result");
  co_return std::move(outcomes.front());
}

// Each finished task reports its position in the handler list and its record.
using HandlerDone =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, hooks::RunHookOutcome)>;

boost::asio::awaitable<void> run_reporting_handler(std::shared_ptr<HandlerDone> done, std::size_t position,
                                                   hooks::RunHookHandlersRunner runner, hooks::RunHookEvent event,
                                                   repos::RunHookHandler handler) {
  const std::string name = event.hook_event_name;
  hooks::RunHookOutcome outcome;
  try {
    outcome = co_await run_one_handler(std::move(runner), std::move(event), std::move(handler));
  } catch (...) {
    outcome = failed_task_outcome(name, exception_text(std::current_exception()));
  }
  done->try_send(boost::system::error_code{}, position, std::move(outcome));
}

// Spawned outside any coroutine frame: each task owns its copies of the runner and the event.
std::shared_ptr<HandlerDone> start_handler_tasks(const boost::asio::any_io_executor& executor,
                                                 const hooks::RunHookHandlersRunner& runner,
                                                 const hooks::RunHookEvent& event,
                                                 std::vector<repos::RunHookHandler> handlers) {
  auto done = std::make_shared<HandlerDone>(executor, handlers.size());
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    boost::asio::co_spawn(executor, run_reporting_handler(done, i, runner, event, std::move(handlers[i])),
                          boost::asio::detached);
  }
  return done;
}

}  // namespace settings_hook_detail

CommandResult run_update_run_hooks(const core::CoreState& core, const nlohmann::json& args) {
  using namespace settings_hook_detail;
  const nlohmann::json& document = hooks_document_value(args);
  // The stored form always carries its `hooks` member; a document without it is no document.
  if (document.is_object() && !document.contains("hooks")) return std::unexpected(std::string("missing field `hooks`"));
  std::string text;
  try {
    text = document.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto decoded = repos::parse_run_hooks_settings(text);
  if (!decoded) return std::unexpected(decoded.error());
  auto saved = core::save_run_hooks_settings(core, std::move(*decoded));
  if (!saved) return std::unexpected(saved.error());
  auto shown = settings::write_run_hooks_json(*saved);
  if (!shown) return std::unexpected(shown.error());
  return std::move(*shown);
}

namespace settings_hook_detail {

struct PreparedHookTest {
  hooks::RunHookEvent event;
  std::vector<repos::RunHookHandler> handlers;
};

// The test event for the stored hooks and the handlers it selects.
std::expected<PreparedHookTest, std::string> prepare_hook_test(const core::CoreState& core, const nlohmann::json& args) {
  const nlohmann::json* name = args_member(args, "eventName");
  if (name == nullptr) name = args_member(args, "event_name");
  if (name == nullptr || !name->is_string()) return std::unexpected(std::string(kEventNameRequired));
  auto test = core::hook_test_journal_event(name->get_ref<const std::string&>());
  if (!test) return std::unexpected(test.error());

  repos::RunHooksSettings stored;
  {
    CredentialSecretStore secrets;
    auto lock = core::core_db_lock(core);
    auto doc = repos::load_settings_document(lock.connection(), core.paths.workspace_dir.string(), secrets);
    if (!doc) return std::unexpected(doc.error().text());
    stored = std::move(doc->hooks);
  }
  // The test's own context: it dispatches nothing by itself, the handlers run afterwards.
  auto context = core::new_run_hook_context(
      std::move(stored), core::hook_test_run_identity(core.paths.workspace_dir, util::now_unix_ms()),
      [](const repos::RunHooksSettings&, core::RunLifecycleEvent) {});
  if (!context) return std::unexpected(context.error());
  PreparedHookTest prepared;
  prepared.event = core::build_hook_test_event(**context, *test);
  prepared.handlers = hooks::select_run_hook_handlers((*context)->hooks(), prepared.event);
  return prepared;
}

}  // namespace settings_hook_detail

boost::asio::awaitable<CommandResult> run_test_run_hooks(const core::CoreState& core, const nlohmann::json& args,
                                                         hooks::RunHookHandlersRunner runner) {
  using namespace settings_hook_detail;
  auto prepared = prepare_hook_test(core, args);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Every handler starts at once; the records come back in configuration order.
  auto executor = co_await boost::asio::this_coro::executor;
  const std::size_t count = prepared->handlers.size();
  std::shared_ptr<HandlerDone> done =
      start_handler_tasks(executor, runner, prepared->event, std::move(prepared->handlers));
  std::vector<hooks::RunHookOutcome> outcomes(count);
  for (std::size_t received = 0; received < count; ++received) {
    auto [ec, position, outcome] = co_await done->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    outcomes.at(position) = std::move(outcome);
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& outcome : outcomes) out.push_back(outcome_json(outcome));
  co_return out;
}

}  // namespace hadrel::app::product_dispatch
