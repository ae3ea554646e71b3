#include <hadrel_hooks/hook_runtime.hpp>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

namespace hadrel::hooks {
namespace hook_runtime_detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ExecutionResult = std::expected<CommandHookOutput, HookError>;

HookError hook_error(std::string_view code, std::string message) { return HookError{std::string(code), std::move(message)}; }

bool matcher_ignored(HookEvent event) {
  return event == HookEvent::UserPromptSubmit || event == HookEvent::Stop || event == HookEvent::Interrupt;
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// The plugin's own checks before any handler runs; the input text on success.
std::expected<std::string, HookError> validate_plugin(const PluginHookEntry& plugin, HookEvent event,
                                                      const nlohmann::ordered_json& input,
                                                      const HookRuntimeLimits& limits) {
  if (plugin.plugin_id.empty() || plugin.plugin_name.empty()) {
    return std::unexpected(hook_error("HOOK_IDENTITY_INVALID", "plugin identity is missing"));
  }
  const std::pair<const char*, const std::string*> paths[] = {
      {"plugin root", &plugin.plugin_root}, {"plugin data root", &plugin.plugin_data_root}, {"working directory", &plugin.cwd}};
  for (const auto& [label, path] : paths) {
    if (path->empty() || path->front() != '/') {
      return std::unexpected(hook_error("HOOK_PATH_INVALID", fmt::format("'{}' must be an absolute host-provided path", label)));
    }
  }
  std::string text;
  try {
    text = input.dump();
  } catch (const std::exception& error) {
    return std::unexpected(hook_error("HOOK_INPUT_INVALID", error.what()));
  }
  if (text.size() > limits.max_input_bytes) {
    return std::unexpected(hook_error("HOOK_INPUT_TOO_LARGE", "hook input exceeds its byte limit"));
  }
  auto name = input.is_object() ? input.find("hook_event_name") : input.end();
  if (!input.is_object() || name == input.end() || !name->is_string() ||
      name->get<std::string>() != hook_event_name(event)) {
    return std::unexpected(hook_error("HOOK_EVENT_MISMATCH", "hook input event does not match dispatched event"));
  }
  return text;
}

enum class WaitEnd { done, cancelled, timed_out };

template <class T>
struct Raced {
  WaitEnd end = WaitEnd::done;
  std::optional<T> value;
};

// The work against the run's cancellation (unless `watch_cancel` is off) and
// a deadline; the losing work is dropped.
template <class T>
asio::awaitable<Raced<T>> race_against(asio::awaitable<T> work, const util::CancellationToken& cancel,
                                        bool watch_cancel, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  Raced<T> result;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto expired = timer.async_wait(asio::use_awaitable);
  if (!watch_cancel) {
    auto race = std::move(work) || std::move(expired);
    auto ended = co_await std::move(race);
    if (ended.index() == 0) {
      result.value = std::get<0>(std::move(ended));
    } else {
      result.end = WaitEnd::timed_out;
    }
    co_return result;
  }
  auto cancelled = cancel.cancelled();
  auto race = std::move(work) || std::move(cancelled) || std::move(expired);
  auto ended = co_await std::move(race);
  if (ended.index() == 0) {
    result.value = std::get<0>(std::move(ended));
  } else {
    result.end = ended.index() == 1 ? WaitEnd::cancelled : WaitEnd::timed_out;
  }
  co_return result;
}

asio::awaitable<std::expected<void, HookError>> authorize(const PluginHookEntry& plugin, HookEvent event,
                                                          const HookHandler& handler) {
  auto task = plugin.runtime->fresh_authorization(plugin, event, handler);
  co_return co_await std::move(task);
}

// The authorisation against the run's cancellation (not for Interrupt) and the race deadline.
asio::awaitable<Raced<std::expected<void, HookError>>> race_authorization(const PluginHookEntry& plugin, HookEvent event,
                                                                          const HookHandler& handler,
                                                                          const util::CancellationToken& cancel,
                                                                          Clock::time_point race_deadline) {
  return race_against(authorize(plugin, event, handler), cancel, event != HookEvent::Interrupt, race_deadline);
}

using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ExecutionResult)>;

// Waits for the handler's result against the run's cancellation (unless
// `watch_cancel` is off) and a deadline.
asio::awaitable<Raced<ExecutionResult>> await_result(ResultChannel& channel, const util::CancellationToken& cancel,
                                                     bool watch_cancel, Clock::time_point deadline) {
  return race_against(channel.async_receive(asio::use_awaitable), cancel, watch_cancel, deadline);
}

// Runs the handler as its own task so that it can be driven on after the
// race is lost: its token is cancelled and it gets until the full deadline
// to wind down (the command runner ends its process group meanwhile).
[[gnu::noinline]] asio::awaitable<Raced<ExecutionResult>> race_execution(const PluginHookEntry& plugin, const HookHandler& handler,
                                                       HandlerExecution execution, HookEvent event,
                                                       const util::CancellationToken& run_cancel,
                                                       Clock::time_point race_deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<ResultChannel>(executor, 1);
  const util::CancellationToken handler_cancel = execution.cancel;
  const Clock::time_point full_deadline = execution.deadline;
  auto runtime = plugin.runtime;
  asio::co_spawn(
      executor,
      [channel, runtime, plugin, handler, execution = std::move(execution)]() mutable -> asio::awaitable<void> {
        ExecutionResult result;
        try {
          // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
          auto task = runtime->execute_handler(plugin, handler, std::move(execution));
          result = co_await std::move(task);
        } catch (const std::exception& error) {
          result = std::unexpected(hook_error("HOOK_EXECUTION_FAILED", error.what()));
        }
        channel->try_send(boost::system::error_code{}, std::move(result));
      },
      asio::detached);
  auto raced = co_await await_result(*channel, run_cancel, event != HookEvent::Interrupt, race_deadline);
  if (raced.end != WaitEnd::done) {
    handler_cancel.cancel();
    (void)co_await await_result(*channel, run_cancel, false, full_deadline);
  }
  co_return raced;
}

struct HandlerEnd {
  std::optional<HookOutcome> outcome;
  std::optional<HookError> failure;  // the runtime error of PreToolUse, a diagnostic otherwise
};

HandlerEnd handler_failed(HookError error) { return HandlerEnd{std::nullopt, std::move(error)}; }

// Authorises and executes one handler under its deadlines and checks its output.
[[gnu::noinline]] asio::awaitable<HandlerEnd> run_handler(const PluginHookEntry& plugin, const HookHandler& handler,
                                                         HookEvent event, const std::string& input_text,
                                                         std::chrono::milliseconds timeout,
                                                         const util::CancellationToken& cancel,
                                                         const HookRuntimeLimits& limits) {
  const bool pre_tool = event == HookEvent::PreToolUse;
  const Clock::time_point handler_start = Clock::now();
  const Clock::time_point full_deadline = handler_start + timeout;
  const Clock::time_point race_deadline = handler_race_deadline(handler_start, timeout);

  auto authorized = co_await race_authorization(plugin, event, handler, cancel, race_deadline);
  if (authorized.end == WaitEnd::cancelled) {
    co_return handler_failed(hook_error("HOOK_CANCELLED", "hook was cancelled during authorization"));
  }
  if (authorized.end == WaitEnd::timed_out) co_return handler_failed(hook_error("HOOK_TIMEOUT", "fresh authorization timed out"));
  if (!*authorized.value) co_return handler_failed(authorized.value->error());
  if (Clock::now() > race_deadline) co_return handler_failed(hook_error("HOOK_TIMEOUT", "hook execution timed out"));

  HandlerExecution execution;
  execution.input_text = input_text;
  execution.deadline = full_deadline;
  execution.cancel = event == HookEvent::Interrupt ? util::CancellationToken{} : cancel.child_token();
  execution.stdout_cap = limits.max_stdout_bytes;
  execution.stderr_cap = limits.max_stderr_bytes;
  auto racing = race_execution(plugin, handler, std::move(execution), event, cancel, race_deadline);
  auto ran = co_await std::move(racing);
  if (ran.end == WaitEnd::cancelled) co_return handler_failed(hook_error("HOOK_CANCELLED", "hook execution was cancelled"));
  if (ran.end == WaitEnd::timed_out) co_return handler_failed(hook_error("HOOK_TIMEOUT", "hook execution timed out"));
  if (!*ran.value) co_return handler_failed(ran.value->error());
  const CommandHookOutput& executed = **ran.value;
  if (executed.stdout_truncated || executed.stderr_truncated || executed.stdout_text.size() > limits.max_stdout_bytes ||
      executed.stderr_text.size() > limits.max_stderr_bytes) {
    if (pre_tool) {
      co_return handler_failed(
          hook_error("HOOK_OUTPUT_TOO_LARGE", "pre-tool hook output exceeded the configured byte limit"));
    }
    co_return handler_failed(hook_error("HOOK_OUTPUT_TRUNCATED", "hook output exceeded the configured byte limit"));
  }
  auto outcome = interpret_handler_output(event, executed.exit_code, executed.stdout_text, executed.stderr_text);
  if (!outcome) {
    co_return handler_failed(hook_error(pre_tool ? "HOOK_PRE_TOOL_FAILED" : "HOOK_OUTPUT_REJECTED", outcome.error().text()));
  }
  co_return HandlerEnd{std::move(*outcome), std::nullopt};
}

std::chrono::milliseconds time_left(Clock::time_point start, std::chrono::milliseconds budget) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return std::max(budget - elapsed, std::chrono::milliseconds(0));
}

void add_diagnostic(HookRuntimeOutput& output, const PluginHookEntry& plugin, std::size_t plugin_index,
                    std::optional<std::size_t> handler_index, const HookError& error) {
  output.diagnostics.push_back(HookDiagnostic{plugin.plugin_id, error.code, error.message, plugin_index, handler_index});
}

}  // namespace hook_runtime_detail

bool plugin_hooks_configured(const PluginHookSet& plugins, HookEvent event) {
  return std::any_of(plugins.begin(), plugins.end(), [event](const PluginHookEntry& plugin) {
    auto found = plugin.config.find(event);
    return found != plugin.config.end() && !found->second.empty();
  });
}

std::chrono::milliseconds handler_timeout(const HookHandler& handler, const HookRuntimeLimits& limits) {
  std::chrono::milliseconds timeout = limits.default_timeout;
  if (const auto* command = std::get_if<CommandHandler>(&handler); command && command->timeout_secs) {
    const std::uint64_t max_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(limits.max_timeout).count());
    timeout = std::chrono::seconds(std::min(*command->timeout_secs, max_secs + 1));
  }
  return std::min(timeout, limits.max_timeout);
}

std::chrono::steady_clock::time_point handler_race_deadline(std::chrono::steady_clock::time_point start,
                                                            std::chrono::milliseconds timeout) {
  const auto reserve = std::min<std::chrono::milliseconds>(timeout / 4, std::chrono::milliseconds(250));
  return start + timeout - reserve;
}

std::expected<bool, HookError> matcher_group_applies(HookEvent event, const MatcherGroup& group,
                                                     const std::optional<std::string>& matcher_value,
                                                     const HookRuntimeLimits& limits) {
  using hook_runtime_detail::hook_error;
  if (!group.matcher || hook_runtime_detail::matcher_ignored(event)) return true;
  const std::string& matcher = *group.matcher;
  if (matcher.size() > limits.max_matcher_bytes) {
    return std::unexpected(hook_error("HOOK_MATCHER_TOO_LARGE", "hook matcher is too large"));
  }
  if (!matcher_value) {
    return std::unexpected(
        hook_error("HOOK_MATCHER_FACT_MISSING", "host did not supply the exact matcher value for this event"));
  }
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(static_cast<std::int64_t>(limits.matcher_regex_bytes));
  RE2 expression(matcher, options);
  if (!expression.ok()) {
    if (expression.error_code() == RE2::ErrorPatternTooLarge) {
      return std::unexpected(hook_error(
          "HOOK_MATCHER_INVALID", fmt::format("Compiled regex exceeds size limit of {} bytes.", limits.matcher_regex_bytes)));
    }
    return std::unexpected(hook_error("HOOK_MATCHER_INVALID", expression.error()));
  }
  return RE2::PartialMatch(*matcher_value, expression);
}

boost::asio::awaitable<HookRuntimeResult> run_plugin_hooks(HookDispatchRequest request, HookRuntimeLimits limits) {
  using namespace hook_runtime_detail;
  const Clock::time_point start = Clock::now();
  const HookEvent event = request.event;
  const bool pre_tool = event == HookEvent::PreToolUse;
  const bool interrupt = event == HookEvent::Interrupt;
  HookRuntimeOutput output;
  if (!request.plugins) co_return output;

  std::size_t context_used = 0;
  const PluginHookSet& plugins = *request.plugins;
  for (std::size_t pi = 0; pi < plugins.size(); ++pi) {
    const PluginHookEntry& plugin = plugins[pi];
    auto groups = plugin.config.find(event);
    if (groups == plugin.config.end() || groups->second.empty()) continue;
    if (interrupt && time_left(start, limits.interrupt_budget).count() == 0) {
      add_diagnostic(output, plugin, pi, std::nullopt,
                     hook_error("HOOK_INTERRUPT_BUDGET_EXHAUSTED", "Interrupt整次dispatch的1秒预算已耗尽"));
      break;
    }
    if (!hook_event_has_adapter(event)) {
      add_diagnostic(output, plugin, pi, std::nullopt,
                     hook_error("HOOK_EVENT_UNAVAILABLE",
                                fmt::format("{} is recognized but has no runtime event adapter", hook_event_name(event))));
      co_return output;
    }
    auto input_text = validate_plugin(plugin, event, request.input, limits);
    if (!input_text) {
      if (pre_tool) co_return std::unexpected(input_text.error());
      add_diagnostic(output, plugin, pi, std::nullopt, input_text.error());
      continue;
    }

    const std::size_t plugin_budget = limits.additional_context_budget - std::min(limits.additional_context_budget, context_used);
    std::size_t plugin_kept = 0;
    std::size_t handler_index = 0;
    bool stop_dispatch = false;
    bool plugin_failed = false;
    for (const MatcherGroup& group : groups->second) {
      auto applies = matcher_group_applies(event, group, request.matcher_value, limits);
      if (!applies) {
        if (pre_tool) co_return std::unexpected(applies.error());
        add_diagnostic(output, plugin, pi, std::nullopt, applies.error());
        continue;
      }
      if (!*applies) continue;
      for (const HookHandler& handler : group.hooks) {
        const std::size_t hi = handler_index++;
        if (!interrupt && request.cancel.is_cancelled()) {
          const HookError cancelled = hook_error("HOOK_CANCELLED", "hook event was cancelled");
          if (pre_tool) co_return std::unexpected(cancelled);
          add_diagnostic(output, plugin, pi, std::nullopt, cancelled);
          plugin_failed = true;
          break;
        }
        std::chrono::milliseconds left{};
        if (interrupt) {
          left = time_left(start, limits.interrupt_budget);
          if (left.count() == 0) {
            add_diagnostic(output, plugin, pi, hi, hook_error("HOOK_INTERRUPT_BUDGET_EXHAUSTED", "interrupt cleanup budget was exhausted"));
            stop_dispatch = true;
            break;
          }
        }
        if (std::holds_alternative<PromptHandler>(handler) || std::holds_alternative<AgentHandler>(handler)) {
          add_diagnostic(output, plugin, pi, hi, hook_error("HOOK_HANDLER_UNSUPPORTED", "prompt and agent hook handlers are not executable"));
          continue;
        }
        const auto* command = std::get_if<CommandHandler>(&handler);
        if (command != nullptr && command->async) {
          add_diagnostic(output, plugin, pi, hi, hook_error("HOOK_ASYNC_UNAVAILABLE", "async hook handlers require a bounded host tail-task lease"));
          continue;
        }

        std::chrono::milliseconds timeout = handler_timeout(handler, limits);
        if (interrupt) timeout = std::min(timeout, left);
        HandlerEnd ended = co_await run_handler(plugin, handler, event, *input_text, timeout, request.cancel, limits);
        if (ended.failure) {
          if (pre_tool) co_return std::unexpected(std::move(*ended.failure));
          add_diagnostic(output, plugin, pi, hi, *ended.failure);
          continue;
        }
        auto& outcome = ended.outcome;
        if (outcome->additional_context) {
          std::size_t limit = plugin_budget;
          if (command != nullptr && command->additional_context_limit) {
            limit = static_cast<std::size_t>(std::min<std::uint64_t>(*command->additional_context_limit, limit));
          }
          limit = std::min(limit, plugin_budget - std::min(plugin_budget, plugin_kept));
          outcome->additional_context = cut_utf8(std::move(*outcome->additional_context), limit);
          plugin_kept += outcome->additional_context->size();
        }
        output.outcomes.push_back(std::move(*outcome));
      }
      if (stop_dispatch || plugin_failed) break;
    }
    context_used += plugin_kept;
    if (stop_dispatch) break;
  }
  co_return output;
}

}  // namespace hadrel::hooks
