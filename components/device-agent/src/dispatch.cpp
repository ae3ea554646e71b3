#include <device_agent/dispatch.hpp>

#include <array>
#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <device_agent/backend.hpp>
#include <device_agent/request_records.hpp>
#include <device_agent/result_forms.hpp>
#include <hadrel_util/notify.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::device_agent {
// Named rather than anonymous: coroutine frames hold these types, and unity
// builds would otherwise give the frames internal-linkage members.
namespace dispatch_detail {

using MethodResult = std::expected<nlohmann::json, RpcError>;
using BackendPtr = std::shared_ptr<StdioBackend>;
using Handler = boost::asio::awaitable<MethodResult> (*)(RpcParams params, BackendPtr backend);

RpcError invalid_params(std::string message) { return RpcError{kInvalidParams, std::move(message), std::nullopt}; }

bool blank(const std::string& text) { return hadrel::util::is_blank(text); }

// Turns an operation's value into the method's result; a value that cannot be
// shaped into JSON is an internal error with the failure's text.
template <class T, class Shape>
MethodResult shaped(std::expected<T, RpcError>& value, Shape shape) {
  if (!value.has_value()) return std::unexpected(std::move(value.error()));
  try {
    if constexpr (std::is_void_v<T>) {
      return shape();
    } else {
      return shape(std::move(*value));
    }
  } catch (const std::exception& e) {
    return std::unexpected(RpcError{kInternalError, e.what(), std::nullopt});
  }
}

// Methods answered from what is at hand, without waiting for anything.
using InstantResult = std::expected<std::variant<nlohmann::json, EncodedJson>, RpcError>;
using InstantHandler = InstantResult (*)(const RpcParams& params, StdioBackend& backend);

InstantResult answer_health(const RpcParams&, StdioBackend& backend) { return backend.backend_health(); }

InstantResult answer_rpc_discover(const RpcParams&, StdioBackend&);

boost::asio::awaitable<MethodResult> handle_agent_run(RpcParams params, BackendPtr backend) {
  auto rec = decode_request_params<RunRequest>(params);
  if (!rec) co_return std::unexpected(invalid_params(std::move(rec.error())));
  if (blank(rec->goal)) co_return std::unexpected(invalid_params("goal must not be empty"));
  auto op = backend->start_rpc_run(std::move(rec->goal), std::move(rec->context));
  auto value = co_await std::move(op);
  co_return shaped(value, [](std::string run_id) { return run_start_result(run_id); });
}

boost::asio::awaitable<MethodResult> handle_run_get(RpcParams params, BackendPtr backend) {
  auto rec = decode_request_params<RunGetRequest>(params);
  if (!rec) co_return std::unexpected(invalid_params(std::move(rec.error())));
  if (blank(rec->run_id)) co_return std::unexpected(invalid_params("runId must not be empty"));
  auto op = backend->get_rpc_run(std::move(rec->run_id));
  auto value = co_await std::move(op);
  co_return shaped(value, [](std::optional<RpcRunView> view) { return run_get_result(view); });
}

boost::asio::awaitable<MethodResult> handle_run_events(RpcParams params, BackendPtr backend) {
  auto rec = decode_request_params<RunEventsRequest>(params);
  if (!rec) co_return std::unexpected(invalid_params(std::move(rec.error())));
  auto op = backend->list_rpc_run_events(std::move(*rec));
  auto value = co_await std::move(op);
  co_return shaped(value, [](std::vector<RpcRunEventView> events) { return run_events_result(events); });
}

template <auto Operation>
boost::asio::awaitable<MethodResult> handle_control(RpcParams params, BackendPtr backend, std::string_view status) {
  auto rec = decode_request_params<ControlRequest>(params);
  if (!rec) co_return std::unexpected(invalid_params(std::move(rec.error())));
  auto op = ((*backend).*Operation)(std::move(*rec));
  auto value = co_await std::move(op);
  co_return shaped(value, [status] { return status_result(status); });
}

boost::asio::awaitable<MethodResult> handle_agent_pause(RpcParams params, BackendPtr backend) {
  return handle_control<&StdioBackend::pause_rpc_run>(std::move(params), std::move(backend), "paused");
}
boost::asio::awaitable<MethodResult> handle_agent_resume(RpcParams params, BackendPtr backend) {
  return handle_control<&StdioBackend::resume_rpc_run>(std::move(params), std::move(backend), "running");
}
boost::asio::awaitable<MethodResult> handle_agent_stop(RpcParams params, BackendPtr backend) {
  return handle_control<&StdioBackend::stop_rpc_run>(std::move(params), std::move(backend), "stopped");
}

boost::asio::awaitable<MethodResult> handle_approval_resolve(RpcParams params, BackendPtr backend) {
  auto rec = decode_request_params<ApprovalResolveRequest>(params);
  if (!rec) co_return std::unexpected(invalid_params(std::move(rec.error())));
  if (blank(rec->request_id)) co_return std::unexpected(invalid_params("requestId must not be empty"));
  auto op = backend->resolve_rpc_approval(std::move(*rec));
  auto value = co_await std::move(op);
  co_return shaped(value, [](bool resolved) { return resolved_result(resolved); });
}

boost::asio::awaitable<MethodResult> handle_question_answer(RpcParams params, BackendPtr backend) {
  auto rec = decode_request_params<QuestionAnswerRequest>(params);
  if (!rec) co_return std::unexpected(invalid_params(std::move(rec.error())));
  if (blank(rec->request_id) || blank(rec->answer)) {
    co_return std::unexpected(invalid_params("requestId and answer must not be empty"));
  }
  auto op = backend->answer_rpc_question(std::move(rec->request_id), std::move(rec->answer));
  auto value = co_await std::move(op);
  co_return shaped(value, [](bool resolved) { return resolved_result(resolved); });
}

boost::asio::awaitable<MethodResult> handle_credentials_hydrate(RpcParams params, BackendPtr backend) {
  auto rec = decode_request_params<CredentialsHydrateRequest>(params);
  if (!rec) co_return std::unexpected(invalid_params(std::move(rec.error())));
  auto op = backend->hydrate_rpc_credentials(std::move(*rec));
  co_return co_await std::move(op);
}

boost::asio::awaitable<MethodResult> handle_command_invoke(RpcParams params, BackendPtr backend) {
  auto rec = decode_request_params<CommandInvokeRequest>(params);
  if (!rec) co_return std::unexpected(invalid_params(std::move(rec.error())));
  if (blank(rec->command)) co_return std::unexpected(invalid_params("command must not be empty"));
  auto op = backend->invoke_rpc_command(std::move(rec->command), std::move(rec->args));
  co_return co_await std::move(op);
}

boost::asio::awaitable<MethodResult> handle_session_list(RpcParams params, BackendPtr backend) {
  auto rec = decode_request_params<SessionListRequest>(params);
  if (!rec) co_return std::unexpected(invalid_params(std::move(rec.error())));
  auto op = backend->list_rpc_sessions();
  auto value = co_await std::move(op);
  co_return shaped(value, [](std::vector<nlohmann::json> sessions) { return nlohmann::json(std::move(sessions)); });
}

nlohmann::json optional_session(std::optional<nlohmann::json> session) {
  return session ? std::move(*session) : nlohmann::json(nullptr);
}

boost::asio::awaitable<MethodResult> handle_session_get(RpcParams params, BackendPtr backend) {
  auto rec = decode_request_params<SessionGetRequest>(params);
  if (!rec) co_return std::unexpected(invalid_params(std::move(rec.error())));
  if (blank(rec->session_id)) co_return std::unexpected(invalid_params("sessionId must not be empty"));
  auto op = backend->get_rpc_session(std::move(rec->session_id));
  auto value = co_await std::move(op);
  co_return shaped(value, optional_session);
}

boost::asio::awaitable<MethodResult> handle_session_create(RpcParams params, BackendPtr backend) {
  auto rec = decode_request_params<SessionCreateRequest>(params);
  if (!rec) co_return std::unexpected(invalid_params(std::move(rec.error())));
  auto op = backend->create_rpc_session(std::move(*rec));
  co_return co_await std::move(op);
}

boost::asio::awaitable<MethodResult> handle_session_update(RpcParams params, BackendPtr backend) {
  auto rec = decode_request_params<SessionUpdateRequest>(params);
  if (!rec) co_return std::unexpected(invalid_params(std::move(rec.error())));
  if (blank(rec->session_id)) co_return std::unexpected(invalid_params("sessionId must not be empty"));
  auto op = backend->update_rpc_session(std::move(*rec));
  auto value = co_await std::move(op);
  co_return shaped(value, optional_session);
}

boost::asio::awaitable<MethodResult> handle_session_delete(RpcParams params, BackendPtr backend) {
  auto rec = decode_request_params<SessionDeleteRequest>(params);
  if (!rec) co_return std::unexpected(invalid_params(std::move(rec.error())));
  if (blank(rec->session_id)) co_return std::unexpected(invalid_params("sessionId must not be empty"));
  auto op = backend->delete_rpc_session(std::move(rec->session_id));
  auto value = co_await std::move(op);
  co_return shaped(value, [](bool deleted) { return deleted_result(deleted); });
}

boost::asio::awaitable<MethodResult> handle_session_messages(RpcParams params, BackendPtr backend) {
  auto rec = decode_request_params<SessionMessagesRequest>(params);
  if (!rec) co_return std::unexpected(invalid_params(std::move(rec.error())));
  if (blank(rec->session_id)) co_return std::unexpected(invalid_params("sessionId must not be empty"));
  auto op = backend->list_rpc_session_messages(std::move(*rec));
  auto value = co_await std::move(op);
  co_return shaped(value, [](std::vector<RpcMessageView> messages) { return session_messages_result(messages); });
}

boost::asio::awaitable<MethodResult> handle_conversation_send(RpcParams params, BackendPtr backend) {
  auto rec = decode_request_params<ConversationSendRequest>(params);
  if (!rec) co_return std::unexpected(invalid_params(std::move(rec.error())));
  if (blank(rec->session_id) || blank(rec->operation_id)) {
    co_return std::unexpected(invalid_params("sessionId and operationId must not be empty"));
  }
  auto op = backend->send_rpc_conversation(std::move(*rec));
  auto value = co_await std::move(op);
  co_return shaped(value, [](ConversationAcceptance accepted) {
    return conversation_acceptance_result(accepted.operation_id, accepted.session_id);
  });
}

boost::asio::awaitable<MethodResult> handle_conversation_stop(RpcParams params, BackendPtr backend) {
  auto rec = decode_request_params<ConversationStopRequest>(params);
  if (!rec) co_return std::unexpected(invalid_params(std::move(rec.error())));
  if (blank(rec->operation_id)) co_return std::unexpected(invalid_params("operationId must not be empty"));
  auto op = backend->stop_rpc_conversation(std::move(rec->operation_id));
  auto value = co_await std::move(op);
  co_return shaped(value, [](bool stopped) { return stopped_result(stopped); });
}

// The runs the shutdown must stop, from the health snapshot.
std::vector<std::string> runs_to_stop(const EncodedJson& encoded) {
  std::vector<std::string> ids;
  const auto health = nlohmann::json::parse(encoded.text, nullptr, false);
  if (!health.is_object()) return ids;
  if (auto it = health.find("runIds"); it != health.end() && it->is_array()) {
    for (const auto& id : *it) {
      if (id.is_string()) ids.push_back(id.get<std::string>());
    }
  } else if (auto run = health.find("runId"); run != health.end() && run->is_string() && !run->get_ref<const std::string&>().empty()) {
    ids.push_back(run->get<std::string>());
  }
  return ids;
}

// The race between one run's stop and its time budget.
struct StopRace {
  explicit StopRace(const boost::asio::any_io_executor& e) : done(e) {}
  hadrel::util::Notify done;
  boost::asio::cancellation_signal cancel;
};

boost::asio::awaitable<void> stop_one_run(BackendPtr backend, std::string run_id) {
  ControlRequest request{std::move(run_id)};
  auto op = backend->stop_rpc_run(std::move(request));
  (void)co_await std::move(op);
}

// Stops one run, waiting at most `budget`; a stop that overruns is cancelled and abandoned.
boost::asio::awaitable<void> stop_run_within(BackendPtr backend, std::string run_id, std::chrono::nanoseconds budget) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto race = std::make_shared<StopRace>(ex);
  auto strand = boost::asio::make_strand(ex);
  boost::asio::co_spawn(strand, stop_one_run(std::move(backend), std::move(run_id)),
                        boost::asio::bind_cancellation_slot(race->cancel.slot(),
                                                            [race](std::exception_ptr) { race->done.notify(); }));
  boost::asio::steady_timer timer(ex, budget);
  timer.async_wait([race](const boost::system::error_code&) { race->done.notify(); });
  co_await race->done.wait();
  if (timer.cancel() == 0) {
    // The timer fired first: abandon the stop where it stands.
    boost::asio::post(strand, [race] { race->cancel.emit(boost::asio::cancellation_type::terminal); });
  }
}

boost::asio::awaitable<MethodResult> handle_system_shutdown(RpcParams, BackendPtr backend) {
  using namespace std::chrono_literals;
  const auto health = backend->backend_health();
  const auto ids = runs_to_stop(health);
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  for (const auto& id : ids) {
    const auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::nanoseconds::zero()) break;
    auto stop = stop_run_within(backend, id, std::min<std::chrono::nanoseconds>(remaining, 5s));
    co_await std::move(stop);
  }
  co_return status_result("shutting_down");
}

// One of the two is set: `instant` for methods that never wait.
struct MethodRow {
  std::string_view name;
  Handler handler = nullptr;
  InstantHandler instant = nullptr;
};

constexpr std::array<MethodRow, 21> kMethodTable{{
    {"rpc.discover", nullptr, answer_rpc_discover},
    {"health", nullptr, answer_health},
    {"agent.run", handle_agent_run},
    {"run.get", handle_run_get},
    {"run.events", handle_run_events},
    {"agent.pause", handle_agent_pause},
    {"agent.resume", handle_agent_resume},
    {"agent.stop", handle_agent_stop},
    {"approval.resolve", handle_approval_resolve},
    {"question.answer", handle_question_answer},
    {"credentials.hydrate", handle_credentials_hydrate},
    {"command.invoke", handle_command_invoke},
    {"session.list", handle_session_list},
    {"session.get", handle_session_get},
    {"session.create", handle_session_create},
    {"session.update", handle_session_update},
    {"session.delete", handle_session_delete},
    {"session.messages", handle_session_messages},
    {"conversation.send", handle_conversation_send},
    {"conversation.stop", handle_conversation_stop},
    {"system.shutdown", handle_system_shutdown},
}};

constexpr std::array<std::string_view, 21> kMethodNames = [] {
  std::array<std::string_view, 21> names{};
  for (std::size_t i = 0; i < kMethodTable.size(); ++i) names[i] = kMethodTable[i].name;
  return names;
}();

InstantResult answer_rpc_discover(const RpcParams&, StdioBackend&) {
  nlohmann::json methods = nlohmann::json::array();
  for (auto name : kMethodNames) methods.push_back(name);
  return nlohmann::json{{"implementation", "tolvane-core"}, {"methods", std::move(methods)}, {"protocolVersion", 1}};
}

const MethodRow* find_method(std::string_view method) {
  const auto row =
      std::find_if(kMethodTable.begin(), kMethodTable.end(), [&](const MethodRow& r) { return r.name == method; });
  return row == kMethodTable.end() ? nullptr : &*row;
}

void set_result(DispatchOutcome& outcome, const MethodRow& row, MethodResult result) {
  if (result) {
    outcome.response.outcome = std::move(*result);
    outcome.shutdown = row.name == "system.shutdown";
  } else {
    outcome.response.outcome = std::move(result.error());
  }
}

void set_instant_result(DispatchOutcome& outcome, InstantResult result) {
  if (!result) {
    outcome.response.outcome = std::move(result.error());
  } else if (auto* encoded = std::get_if<EncodedJson>(&*result)) {
    outcome.response.outcome = std::move(*encoded);
  } else {
    outcome.response.outcome = std::move(std::get<nlohmann::json>(*result));
  }
}

}  // namespace dispatch_detail
using namespace dispatch_detail;

std::span<const std::string_view> list_rpc_methods() noexcept { return kMethodNames; }

std::optional<DispatchOutcome> dispatch_stdio_rpc_now(const RpcRequest& request, StdioBackend& backend) {
  DispatchOutcome outcome;
  outcome.response.id = request.id;
  if (request.jsonrpc != "2.0") {
    outcome.response.outcome = RpcError{kInvalidRequest, "jsonrpc must be 2.0", std::nullopt};
    return outcome;
  }
  const MethodRow* row = find_method(request.method);
  if (row == nullptr) {
    outcome.response.outcome = RpcError{kMethodNotFound, "method not found: " + request.method, std::nullopt};
    return outcome;
  }
  if (row->instant == nullptr) return std::nullopt;
  set_instant_result(outcome, row->instant(request.params, backend));
  return outcome;
}

boost::asio::awaitable<DispatchOutcome> dispatch_stdio_rpc(RpcRequest request, std::shared_ptr<StdioBackend> backend) {
  if (auto now = dispatch_stdio_rpc_now(request, *backend)) co_return std::move(*now);
  DispatchOutcome outcome;
  outcome.response.id = request.id;
  const MethodRow& row = *find_method(request.method);
  auto op = row.handler(std::move(request.params), std::move(backend));
  set_result(outcome, row, co_await std::move(op));
  co_return outcome;
}

}  // namespace hadrel::device_agent
