// The decision-model (Korrin) set-up of a run: the inner-loop and selection
// switches from the settings and the environment, the refusal of the legacy
// office host, the run's Korrin runtime and its readiness probe. Nothing here
// fails a run: every problem leaves the run without Korrin. The runtime and
// its probe come from the decision-model client through the port below; a
// build without it never connects. Runs on the run's task.
#pragma once

#include <hadrel_types/settings_defaults.hpp>
#include <hadrel_util/cancellation_token.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::app::agent_setup {

// "1", "on", "yes", "true" after trimming and lower-casing.
bool korrin_on_word(std::string_view value);

struct KorrinSwitches {
  bool inner_loop = false;
  bool selection = false;
  bool shadow = false;
  bool operator==(const KorrinSwitches&) const = default;
};

// The environment as the step reads it (none: unset).
struct KorrinEnvironment {
  std::optional<std::string> base_url;   // HADREL_KORRIN_BASE_URL
  std::optional<std::string> selection;  // HADREL_KORRIN_SELECTION
  std::optional<std::string> enabled;    // HADREL_KORRIN_ENABLED
  static KorrinEnvironment read();
};

// The settings section with the legacy office host cleared (base URL and both
// stored switches of the inner loop).
types::KorrinSettings korrin_section(std::optional<types::KorrinSettings> stored);
KorrinSwitches korrin_switches(const types::KorrinSettings& section, const KorrinEnvironment& env);

// A connected decision-model runtime of one run.
class KorrinRuntime {
 public:
  virtual ~KorrinRuntime() = default;
  virtual std::string model() const = 0;
  virtual std::string endpoint() const = 0;
};

// What the readiness check answered: ready, not configured, or an error with its text.
struct KorrinReadiness {
  enum class Kind { ready, not_configured, error };
  Kind kind = Kind::not_configured;
  std::string error;
  static KorrinReadiness ready() { return {Kind::ready, {}}; }
  static KorrinReadiness not_configured() { return {Kind::not_configured, {}}; }
  static KorrinReadiness failed(std::string text) { return {Kind::error, std::move(text)}; }
};

struct KorrinConnectRequest {
  std::string run_id;
  types::KorrinSettings section;
  std::optional<std::string> base_url_override;
  KorrinSwitches switches;
  bool intl_edition = true;
};

// The decision-model client: builds the run's runtime (endpoint, client
// configuration, transport and credential) and asks the service whether it is ready.
class KorrinPort {
 public:
  virtual ~KorrinPort() = default;
  virtual std::shared_ptr<KorrinRuntime> build_runtime(const KorrinConnectRequest& request) = 0;
  virtual boost::asio::awaitable<KorrinReadiness> readiness(std::shared_ptr<KorrinRuntime> runtime) = 0;
};

struct KorrinSetup {
  KorrinSwitches switches;
  bool ready = false;  // inner loop on and a connected runtime
  std::shared_ptr<KorrinRuntime> runtime;
};

struct KorrinSetupOptions {
  KorrinEnvironment env = KorrinEnvironment::read();
  bool intl_edition = true;
  std::chrono::milliseconds probe_timeout{4000};
};

// `port` none: no decision-model client in this build; the run gets no runtime.
boost::asio::awaitable<KorrinSetup> setup_korrin(std::optional<types::KorrinSettings> stored, std::string run_id,
                                                 std::shared_ptr<KorrinPort> port, util::CancellationToken cancel,
                                                 KorrinSetupOptions options);

}  // namespace hadrel::app::agent_setup
