#include <hadrel_lib/agent/setup/korrin_setup.hpp>

#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {
namespace korrin_setup_detail {

constexpr std::string_view kKorrinLogTarget = "tolvane::agent";

std::string_view flag(bool on) { return on ? "true" : "false"; }

bool is_shadow(const std::optional<std::string>& value) {
  return value && util::ascii_lower(util::trim_unicode(*value)) == "shadow";
}

// The probe against the run's cancellation and the probe's time bound.
boost::asio::awaitable<KorrinReadiness> bounded_probe(std::shared_ptr<KorrinPort> port,
                                                      std::shared_ptr<KorrinRuntime> runtime,
                                                      util::CancellationToken cancel,
                                                      std::chrono::milliseconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
  auto probing = port->readiness(std::move(runtime));
  auto stopping = cancel.cancelled();
  auto timing = timer.async_wait(boost::asio::use_awaitable);
  auto race = std::move(probing) || std::move(stopping) || std::move(timing);
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return KorrinReadiness::failed("cancelled");
  if (first.index() == 2) co_return KorrinReadiness::failed("readiness_timeout");
  co_return std::get<0>(std::move(first));
}

}  // namespace korrin_setup_detail

using namespace korrin_setup_detail;

bool korrin_on_word(std::string_view value) {
  const std::string word = util::ascii_lower(util::trim_unicode(value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

KorrinEnvironment KorrinEnvironment::read() {
  return KorrinEnvironment{util::env_var("HADREL_KORRIN_BASE_URL"), util::env_var("HADREL_KORRIN_SELECTION"),
                           util::env_var("HADREL_KORRIN_ENABLED")};
}

types::KorrinSettings korrin_section(std::optional<types::KorrinSettings> stored) {
  types::KorrinSettings section = stored ? std::move(*stored) : types::default_korrin_settings();
  if (types::is_legacy_internal_host(section.base_url)) {
    section.base_url.clear();
    section.enabled = false;
    section.user_configured = false;
  }
  return section;
}

KorrinSwitches korrin_switches(const types::KorrinSettings& section, const KorrinEnvironment& env) {
  KorrinSwitches out;
  if (env.selection && !util::is_blank(*env.selection)) {
    out.selection = korrin_on_word(*env.selection) || is_shadow(env.selection);
  } else {
    out.selection = section.selection_enabled;
  }
  out.shadow = is_shadow(env.selection);
  out.inner_loop = env.enabled ? korrin_on_word(*env.enabled) : section.enabled;
  return out;
}

boost::asio::awaitable<KorrinSetup> setup_korrin(std::optional<types::KorrinSettings> stored, std::string run_id,
                                                 std::shared_ptr<KorrinPort> port, util::CancellationToken cancel,
                                                 KorrinSetupOptions options) {
  KorrinSetup out;
  const types::KorrinSettings section = korrin_section(std::move(stored));
  out.switches = korrin_switches(section, options.env);
  if (!out.switches.inner_loop && !out.switches.selection) co_return out;

  std::optional<std::string> override_url;
  if (options.env.base_url && !options.env.base_url->empty()) override_url = options.env.base_url;
  if (options.intl_edition &&
      !types::korrin_endpoint_allowed(true, section.base_url,
                                      override_url ? std::optional<std::string_view>(*override_url) : std::nullopt)) {
    util::logger(kKorrinLogTarget)->info("korrin refuses the legacy office host on the international package");
    co_return out;
  }
  if (!port) co_return out;  // no decision-model client: not configured

  KorrinConnectRequest request{std::move(run_id), section, override_url, out.switches, options.intl_edition};
  auto runtime = port->build_runtime(request);
  if (!runtime) co_return out;
  auto probing = bounded_probe(port, runtime, cancel, options.probe_timeout);
  KorrinReadiness readiness = co_await std::move(probing);
  if (readiness.kind == KorrinReadiness::Kind::ready) {
    util::logger(kKorrinLogTarget)
        ->info("korrin connected model={} endpoint={} inner_loop={} selection={}", runtime->model(), runtime->endpoint(),
               flag(out.switches.inner_loop), flag(out.switches.selection));
    out.runtime = std::move(runtime);
  } else if (readiness.kind == KorrinReadiness::Kind::error) {
    util::logger(kKorrinLogTarget)
        ->warn("korrin connect failed inner_loop={} selection={}: {}", flag(out.switches.inner_loop),
               flag(out.switches.selection), readiness.error);
  }
  out.ready = out.switches.inner_loop && out.runtime != nullptr;
  co_return out;
}

}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
