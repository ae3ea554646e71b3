#include <hadrel_lib/agent/tools/run_tool_set.hpp>

#include <algorithm>
#include <tuple>
#include <vector>

#include <hadrel_agent_core/context/tool_exposure.hpp>
#include <hadrel_agent_core/shell/output_budget.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/tools/computer_use_tools.hpp>
#include <hadrel_repos/channel_run_reply_targets.hpp>
#include <hadrel_repos/sessions.hpp>
#include <hadrel_repos/sessions_repo.hpp>

namespace hadrel::app::agent_tools {
namespace run_tool_set_detail {

using Binding = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;  // account, connector, external, policy

std::optional<Binding> complete_binding(const repos::SessionRecord& session) {
  auto filled = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  if (!filled(session.channel_account_id) || !filled(session.channel_connector_id) ||
      !filled(session.channel_external_id))
    return std::nullopt;
  return Binding{*session.channel_account_id, *session.channel_connector_id, *session.channel_external_id,
                 session.channel_reply_policy};
}

// The binding the run answers in: the session's own, else (IM reply runs only)
// the one binding all sessions share.
std::optional<Binding> reply_binding(db::DbConnection& conn, const RunToolSetInput& input) {
  if (auto session = repos::get_session(conn, input.session_id); session && *session) {
    if (auto binding = complete_binding(**session)) return binding;
  }
  if (!input.im_reply) return std::nullopt;
  auto sessions = repos::list_sessions(conn);
  if (!sessions) return std::nullopt;
  std::vector<Binding> distinct;
  for (const repos::SessionRecord& session : *sessions) {
    auto binding = complete_binding(session);
    if (binding && std::find(distinct.begin(), distinct.end(), *binding) == distinct.end())
      distinct.push_back(std::move(*binding));
  }
  if (distinct.size() != 1) return std::nullopt;
  return distinct.front();
}

bool has_reply_target(db::DbConnection& conn, std::string_view run_id) {
  auto target = repos::load_channel_run_reply_target(conn, run_id);
  return target && target->has_value();
}

// For a channel or IM-reply run, binds a reply target when the run has none
// and a binding is found; every store error is dropped. True when the run has
// a target now.
bool settle_reply_target(const RunToolSetInput& input) {
  if (!input.store) return false;
  core::CoreDbLock lock(*input.store);
  db::DbConnection& conn = lock.connection();
  const bool binds = input.source == types::RunSource::channel || input.im_reply;
  if (binds && !has_reply_target(conn, input.run_id)) {
    if (auto binding = reply_binding(conn, input)) {
      repos::ChannelAutoReplyPayload payload;
      payload.session_id = input.session_id;
      payload.account_id = std::get<0>(*binding);
      payload.connector_id = std::get<1>(*binding);
      payload.external_id = std::get<2>(*binding);
      payload.reply_policy = std::get<3>(*binding);
      (void)repos::bind_channel_run_reply_target(conn, input.run_id, payload);
    }
  }
  return has_reply_target(conn, input.run_id);
}

void apply_korrin_filter(ToolList& tools, bool korrin_ready) {
  remove_tools_named(tools, [korrin_ready](std::string_view name) { return !korrin_filter_keeps(name, korrin_ready); });
}

}  // namespace run_tool_set_detail

namespace rts = run_tool_set_detail;

RunToolSet build_run_tool_set(const RunToolSetInput& input) {
  return build_run_tool_set_with(input, production_builtin_tool_makers(), BuiltinRegistrySwitches::from_environment());
}

RunToolSet build_run_tool_set_with(const RunToolSetInput& input, const BuiltinToolMakers& makers,
                                   const BuiltinRegistrySwitches& switches) {
  RunToolSet set;
  set.flags.settings_present = input.settings.has_value();
  set.host = input.host;
  if (input.settings) set.korrin = input.settings->system.korrin;
  set.flags.browser_host = input.host.embedded_browser && input.host.user_browser;
  set.tools = build_builtin_tool_registry_with(set.flags.browser_host, makers, switches);

  set.model_key = input.provider_id + "/" + input.model_id;
  set.tool_output_budget = agent_core::resolve_tool_output_budget(
      input.context_window, input.explicit_output_budget, input.output_budget_percentage, set.model_key,
      input.output_budget_table);

  set.flags.tool_defer = input.tool_defer.value_or(agent_core::tool_defer_enabled());
  if (!set.flags.tool_defer) remove_tool_search(set.tools);

  set.has_reply_target = rts::settle_reply_target(input);
  if (set.has_reply_target) {
    for (std::string_view name : {"queue_channel_delivery", "get_channel_delivery"}) {
      if (ToolHandle tool = makers.make(name)) set.tools.push_back(std::move(tool));
    }
  }

  if (input.settings) {
    const types::SystemSettings& system = input.settings->system;
    set.flags.browser_agent = system.browser_agent_enabled;
    set.flags.browser_eval = system.browser_eval_enabled;
    set.flags.procedure_memory = system.browser_procedure_memory;
    set.flags.http_fast_path = system.browser_http_fast_path;
    set.flags.computer_use = input.settings->computer_use.enabled;
  } else {
    set.flags.browser_agent = true;
    set.flags.browser_eval = false;
    set.flags.procedure_memory = true;
    set.flags.http_fast_path = false;
    set.flags.computer_use = false;
  }
  if (!set.flags.browser_agent) {
    remove_browser_tools(set.tools);
  } else if (!set.flags.browser_eval) {
    remove_browser_eval(set.tools);
  }
  return set;
}

bool korrin_filter_keeps(std::string_view name, bool korrin_ready) noexcept {
  if (name == "computer_advance") return korrin_ready;
  if (!korrin_ready) return name != "browser_advance";
  return name != "browser_click" && name != "browser_type" && name != "browser_eval" && name != "browser_select" &&
         name != "browser_scroll" && name != "browser_scroll_to";
}

void finish_run_tool_set(RunToolSet& set, bool korrin_ready, const HostCapabilityFlags& host,
                         const std::shared_ptr<computer_use::RunComputerUsePort>& computer_use_port) {
  finish_run_tool_set_with(set, korrin_ready, host, computer_use_port, production_builtin_tool_makers());
}

void finish_run_tool_set_with(RunToolSet& set, bool korrin_ready, const HostCapabilityFlags& host,
                              const std::shared_ptr<computer_use::RunComputerUsePort>& computer_use_port,
                              const BuiltinToolMakers& makers) {
  set.flags.korrin_ready = korrin_ready;
  rts::apply_korrin_filter(set.tools, korrin_ready);
  if (!(host.webmcp && host.embedded_browser)) {
    remove_tools_named(set.tools, [](std::string_view name) {
      return name == "browser_webmcp_list" || name == "browser_webmcp_invoke";
    });
  }
  if (set.flags.computer_use && computer_use_port) {
    for (ToolHandle& tool : computer_use_tools_with(makers)) set.tools.push_back(std::move(tool));
    rts::apply_korrin_filter(set.tools, korrin_ready);
  }
}

}  // namespace hadrel::app::agent_tools
