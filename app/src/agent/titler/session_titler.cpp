#include <hadrel_lib/agent/titler/session_titler.hpp>

#include <hadrel_agent_core/policy/side_call_headers.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_device/model_profiles.hpp>
#include <hadrel_lib/tools/fs/file_tool_common.hpp>
#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_product_shell/velmora/gateway_provider.hpp>
#include <hadrel_product_shell/velmora/model_list.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/sessions_repo.hpp>
#include <hadrel_util/char_count.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_titler {
namespace session_titler_detail {

constexpr std::string_view kGatewayProviderId = "tolvane-velmora";
constexpr std::size_t kQuestionChars = 500;

class ProductTitlerGateway final : public TitlerGateway {
 public:
  std::optional<std::vector<std::string>> cached_model_ids(std::string_view key) override {
    auto cached = product_shell::velmora::velmora_model_cache_get(key);
    if (!cached) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& entry : *cached) ids.push_back(entry.id);
    return ids;
  }
  std::expected<llm::Provider, std::string> resolve_provider(std::string_view key,
                                                            const std::string& model_id) override {
    return product_shell::velmora::resolve_velmora_provider(key, model_id);
  }
};

bool is_gateway(const agent_core::ModelSelection& selection) {
  return util::trim_unicode(selection.provider.id) == kGatewayProviderId ||
         util::trim_unicode(selection.provider_id) == kGatewayProviderId;
}

boost::asio::awaitable<agent_core::ModelCallResult> call_once(const SessionTitlerInput& in,
                                                              const agent_core::ModelSelection& selection,
                                                              const std::string& question,
                                                              const llm::HeaderList& headers, bool reasoning,
                                                              const util::CancellationToken& titler) {
  agent_core::ModelCompletionRequest request;
  request.selection = selection;
  llm::LlmMessage system;
  system.role = "system";
  system.content = std::string(kTitlerSystemPrompt);
  llm::LlmMessage user;
  user.role = "user";
  user.content = std::string(kQuestionPrefix) + "\n" + question.substr(0, util::char_offset(question, kQuestionChars));
  request.messages = {std::move(system), std::move(user)};
  request.headers = headers;
  nlohmann::json options{{"max_tokens", 64}};
  if (reasoning) options["reasoning"] = {{"effort", "none"}};
  request.options = std::move(options);
  request.cancel = titler;
  auto calling = in.model_client->complete(std::move(request), [](llm::LlmStreamEvent) {});
  co_return co_await std::move(calling);
}

// One request, and once more without the reasoning object when the provider
// rejected the request for its parameters.
boost::asio::awaitable<std::optional<std::string>> request_model_title(const SessionTitlerInput& in,
                                                                       agent_core::ModelSelection selection,
                                                                       llm::HeaderList headers, bool reasoning_off,
                                                                       util::CancellationToken titler) {
  if (!in.model_client) co_return std::nullopt;
  auto first = call_once(in, selection, in.question, headers, reasoning_off, titler);
  auto result = co_await std::move(first);
  if (!result && reasoning_off && result.error().kind == llm::llm_error_kind::invalid_input && !titler.is_cancelled()) {
    auto second = call_once(in, selection, in.question, headers, false, titler);
    result = co_await std::move(second);
  }
  if (!result) co_return std::nullopt;
  co_return clean_model_title(result->text);
}

llm::HeaderList titler_headers(const agent_core::ModelSelection& selection, const SessionTitlerInput& in) {
  // Signing belongs to the AI-content service only, which the titler never asks.
  llm::HeaderList headers;
  agent_core::add_velmora_gateway_headers(headers, agent_core::request_provider(selection), in.client_language);
  return headers;
}

boost::asio::awaitable<void> watch_tokens(util::CancellationToken run_cancel, util::CancellationToken shutdown,
                                          util::CancellationToken done, util::CancellationToken titler) {
  using namespace boost::asio::experimental::awaitable_operators;
  try {
    auto any = run_cancel.cancelled() || shutdown.cancelled() || done.cancelled();
    co_await std::move(any);
  } catch (...) {
  }
  titler.cancel();
}

void persist_title(const SessionTitlerInput& in, const std::optional<std::string>& title) {
  auto conn = db::open_db_connection(in.db_path);
  if (!title) {
    if (conn) (void)repos::finish_session_auto_title(*conn, in.session_id, std::nullopt);
    return;
  }
  if (!conn) {
    util::write_stderr_line(std::string(kStoreFailedPrefix) + conn.error().text());
    return;
  }
  auto changed = repos::finish_session_auto_title(*conn, in.session_id, std::string_view(*title));
  if (!changed) {
    util::write_stderr_line(std::string(kStoreFailedPrefix) + changed.error().text());
    return;
  }
  if (*changed && in.sink) in.sink->emit(agent_runtime::SessionRenamedEvent{in.run_id, in.session_id, *title});
}

boost::asio::awaitable<void> run_session_titler(const SessionTitlerInput& in, util::CancellationToken titler) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  // The start delay: a cancellation within it skips the model.
  const auto started = std::chrono::steady_clock::now();
  bool waited = false;
  if (!titler.is_cancelled()) {
    boost::asio::steady_timer delay(executor, in.start_delay);
    auto race = delay.async_wait(boost::asio::use_awaitable) || titler.cancelled();
    auto first = co_await std::move(race);
    waited = first.index() == 0 && std::chrono::steady_clock::now() - started >= in.start_delay;
  }
  const bool on_gateway = util::trim_unicode(in.selection.provider.id) == kGatewayProviderId;
  std::optional<std::string> title;
  if (in.intl_edition) {
    auto generating = generate_session_title(in, waited, on_gateway, titler);
    title = co_await std::move(generating);
  } else {
    boost::asio::steady_timer bound(executor, in.generation_bound);
    auto race = generate_session_title(in, waited, on_gateway, titler) || bound.async_wait(boost::asio::use_awaitable);
    auto first = co_await std::move(race);
    if (first.index() == 0) title = std::move(std::get<0>(first));
  }
  if (!title) title = fallback_title_from_question(in.question);
  persist_title(in, title);
}

}  // namespace session_titler_detail

using namespace session_titler_detail;

std::shared_ptr<TitlerGateway> product_titler_gateway() { return std::make_shared<ProductTitlerGateway>(); }

boost::asio::awaitable<std::optional<std::string>> generate_session_title(const SessionTitlerInput& in, bool waited,
                                                                          bool on_gateway,
                                                                          util::CancellationToken titler) {
  if (!waited) co_return std::nullopt;
  if (!on_gateway) {
    if (llm::is_brantle_provider_id(in.selection.provider) || agent_core::is_brantle_selection(in.selection)) {
      co_return std::nullopt;
    }
    auto requesting = request_model_title(in, in.selection, titler_headers(in.selection, in), !in.intl_edition, titler);
    co_return co_await std::move(requesting);
  }
  const std::string key(util::trim_unicode(in.selection.provider.api_key));
  if (key.empty() || !in.gateway) co_return std::nullopt;
  const device::ModelProfiles profiles = device::load_model_profiles(in.profile_dir);
  std::vector<std::string> available;
  for (auto& id : in.gateway->cached_model_ids(key).value_or(std::vector<std::string>{})) {
    if (device::is_auto_model_id(id)) continue;
    if (std::find(in.disabled_model_ids.begin(), in.disabled_model_ids.end(), id) != in.disabled_model_ids.end()) {
      continue;
    }
    available.push_back(std::move(id));
  }
  auto chosen = choose_title_model(profiles, available, in.intl_edition);
  if (!chosen) co_return std::nullopt;
  auto gateway = in.gateway;
  std::move_only_function<std::expected<llm::Provider, std::string>()> job = [gateway, key, model = *chosen] {
    return gateway->resolve_provider(key, model);
  };
  auto resolving = tools_fs::run_blocking(std::move(job));
  auto resolved = co_await std::move(resolving);
  if (!resolved || !*resolved) co_return std::nullopt;
  agent_core::ModelSelection selection;
  selection.provider = std::move(**resolved);
  selection.provider_id = selection.provider.id;
  selection.provider_name = selection.provider.name;
  selection.model_id = *chosen;
  selection.provider.model = *chosen;
  auto requesting = request_model_title(in, selection, titler_headers(selection, in), !in.intl_edition, titler);
  co_return co_await std::move(requesting);
}

boost::asio::awaitable<void> session_titler_task(SessionTitlerInput input) {
  util::CancellationToken titler;
  util::CancellationToken done;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, watch_tokens(input.run_cancel, input.shutdown, done, titler), boost::asio::detached);
  try {
    auto working = run_session_titler(input, titler);
    co_await std::move(working);
  } catch (...) {
    done.cancel();
    throw;
  }
  done.cancel();
}

void start_session_titler(std::optional<util::TaskSpawner> spawner, SessionTitlerInput input) {
  auto mark_failed = [&] {
    if (auto conn = db::open_db_connection(input.db_path)) {
      (void)repos::finish_session_auto_title(*conn, input.session_id, std::nullopt);
    }
  };
  if (!spawner) {
    mark_failed();
    util::write_stderr_line(kNoSpawnerLine);
    return;
  }
  auto body = std::make_shared<SessionTitlerInput>(std::move(input));
  auto spawned = spawner->spawn_cancellable(std::string(kTitlerTaskName), body->run_id, body->session_id, 0,
                                            [body](util::CancellationToken shutdown) {
                                              SessionTitlerInput copy = *body;
                                              copy.shutdown = shutdown;
                                              return session_titler_task(std::move(copy));
                                            });
  if (!spawned) {
    input = std::move(*body);
    mark_failed();
    util::write_stderr_line(std::string(kSpawnRefusedPrefix) + std::string(util::spawn_error_message(spawned.error())));
  }
}

void claim_and_start_session_titler(db::DbConnection& conn, std::string_view session_id,
                                    std::optional<util::TaskSpawner> spawner,
                                    const std::function<SessionTitlerInput()>& make_input) {
  auto claimed = repos::claim_session_auto_title(conn, session_id);
  if (!claimed || !*claimed) return;
  auto messages = repos::list_session_messages(conn, session_id);
  std::optional<std::string> question;
  if (messages) question = first_question(*messages);
  if (!question) {
    (void)repos::finish_session_auto_title(conn, session_id, std::nullopt);
    return;
  }
  SessionTitlerInput input = make_input();
  input.session_id = std::string(session_id);
  input.question = std::move(*question);
  start_session_titler(std::move(spawner), std::move(input));
}

}  // namespace hadrel::app::agent_titler
#pragma GCC diagnostic pop
