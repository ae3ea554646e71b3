// The settings command group: the settings documents, provider configuration
// (save, delete, list, presets, keys handed over by the desktop shell), model
// lists and pickers, permission rules, run hooks, workspaces, the sandbox
// status and the speech preference, over the core connection. Provider keys
// never leave the credential store in clear.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/host/product_dispatch/dispatch.hpp>
#include <hadrel_repos/provider_secrets.hpp>
#include <hadrel_repos/providers_repo.hpp>
#include <hadrel_lib/settings/settings_view.hpp>

namespace hadrel::app::product_dispatch {

using settings::load_velmora_model_setting;

// Alphabet of generated provider ids (8 characters).
inline constexpr std::string_view kProviderIdAlphabet =
    "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// One capability record per entry of `models`: submitted values win, stored
// ones stay, the rest comes from the model identity classifier.
std::vector<repos::ProviderModelCap> build_model_caps(const std::vector<repos::ProviderModelCap>& stored,
                                                      const std::vector<repos::ProviderModelCap>& submitted,
                                                      const std::vector<std::string>& models);

using repos::model_caps_column_text;

// Store operations; each holds the core database lock for its whole body.
std::expected<std::optional<repos::Provider>, std::string> load_provider_row(const core::CoreState& core,
                                                                             repos::ProviderSecretStore& secrets,
                                                                             std::string_view id);
std::expected<repos::Provider, std::string> save_provider_record(const core::CoreState& core,
                                                                 repos::ProviderSecretStore& secrets,
                                                                 repos::Provider provider);
std::expected<void, std::string> delete_provider_record(const core::CoreState& core,
                                                        repos::ProviderSecretStore& secrets, std::string_view id);
// Default provider: flags the row and writes "defaultProviderId", or drops it.
std::expected<void, std::string> store_default_provider(const core::CoreState& core, std::string_view id);
std::expected<void, std::string> clear_default_provider(const core::CoreState& core);
std::expected<void, std::string> hydrate_provider_credentials(
    const core::CoreState& core, repos::ProviderSecretStore& secrets,
    const std::vector<std::pair<std::string, std::string>>& entries);

// Reads a provider from its object or positional array form: `id`, `name`,
// `baseUrl`, `apiKey` and `model` are required; an error text starting
// "invalid provider: " otherwise.
std::expected<repos::Provider, std::string> provider_from_json(const nlohmann::json& value);

// Provider list for the shell: "brantle" rows hidden, the built-in gateway
// provider added when its key is held, keys masked, icons added.
CommandResult run_list_providers(const core::CoreState& core, repos::ProviderSecretStore& secrets);

// Commands that talk to a provider over HTTP. They run the transfers on the
// blocking pool; every transfer is bounded by its client's time-outs.
CommandResult run_test_provider(const core::CoreState& core, repos::ProviderSecretStore& secrets,
                                const nlohmann::json& args);
CommandResult run_fetch_provider_models(const core::CoreState& core, repos::ProviderSecretStore& secrets,
                                        const nlohmann::json& args);
CommandResult run_fetch_provider_model_catalog(const core::CoreState& core, repos::ProviderSecretStore& secrets,
                                               const nlohmann::json& args);
// Hand-entered models as catalogue entries; no request is sent.
CommandResult run_resolve_provider_models(const core::CoreState& core, const nlohmann::json& args);
// The gateway's models (awaited at most 3 seconds), the automatic entry and the default selection.
CommandResult run_list_model_picker(const core::CoreState& core, repos::ProviderSecretStore& secrets,
                                    const nlohmann::json& args);

// Runs one command of the settings group; a name of no command of the group
// fails with "internal product_dispatch: unhandled <name>".
boost::asio::awaitable<CommandResult> handle_settings_command(std::string_view name, nlohmann::json args,
                                                              DispatchContext& context);

}  // namespace hadrel::app::product_dispatch
