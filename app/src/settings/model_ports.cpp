#include <hadrel_lib/settings/model_ports.hpp>

#include <mutex>

#include <hadrel_db/db_bridge.hpp>
#include <hadrel_device/model_profiles.hpp>
#include <hadrel_device/profile_sync.hpp>
#include <hadrel_lib/commands/runs/auto_model_choice.hpp>
#include <hadrel_lib/settings/settings_view.hpp>
#include <hadrel_llm/gateway.hpp>
#include <hadrel_product_shell/velmora/gateway_provider.hpp>
#include <hadrel_product_shell/velmora/model_list.hpp>
#include <hadrel_product_shell/velmora/model_picker.hpp>
#include <hadrel_repos/settings_document.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::settings {

namespace model_ports_detail {

namespace velmora = product_shell::velmora;

class VelmoraGatewayModelPort final : public agent_setup::GatewayModelPort {
 public:
  VelmoraGatewayModelPort(std::shared_ptr<const core::CoreState> core, std::shared_ptr<repos::ProviderSecretStore> secrets)
      : core_(std::move(core)), secrets_(std::move(secrets)) {}

  std::expected<std::optional<std::string>, std::string> read_gateway_key() override {
    auto key = secrets_->local_credential(repos::kGatewayProviderId);
    if (!key || util::is_blank(*key)) return std::optional<std::string>{};
    return key;
  }

  boost::asio::awaitable<std::expected<agent_setup::GatewayCatalogue, std::string>> fetch_catalogue(
      std::string key) override {
    auto entries = co_await db::run_db_job([&] { return velmora::fetch_velmora_models(key); });
    if (!entries) co_return std::unexpected(entries.error());
    agent_setup::GatewayCatalogue out;
    for (const auto& e : *entries) out.models.push_back({e.id, e.context_window.value_or(0)});
    {
      std::lock_guard lock(mutex_);
      last_ = std::move(*entries);
    }
    co_return out;
  }

  void sync_profiles(const agent_setup::GatewayCatalogue& catalogue) override {
    std::vector<velmora::ModelCatalogEntry> entries;
    {
      std::lock_guard lock(mutex_);
      for (const auto& model : catalogue.models) {
        auto it = std::ranges::find_if(last_, [&](const auto& e) { return e.id == model.model_id; });
        if (it != last_.end()) {
          entries.push_back(*it);
        } else {
          velmora::ModelCatalogEntry bare;
          bare.id = model.model_id;
          if (model.context_window) bare.context_window = model.context_window;
          entries.push_back(std::move(bare));
        }
      }
    }
    device::sync_model_profiles(core_->paths.data_dir, velmora::catalogue_models_of(entries));
  }

  boost::asio::awaitable<std::expected<repos::Provider, std::string>> build_provider(std::string key,
                                                                                   std::string model_id) override {
    auto built = co_await db::run_db_job(
        [&] { return velmora::resolve_velmora_provider(key, std::optional<std::string>(model_id)); });
    if (!built) co_return std::unexpected(built.error());
    repos::Provider out;
    out.id = built->id;
    out.name = built->name;
    out.base_url = built->base_url;
    out.api_key = built->api_key;
    out.model = built->model;
    out.is_default = built->is_default;
    out.models = built->models;
    out.api_style = built->api_style;
    if (auto caps = repos::parse_provider_model_caps(built->model_caps.dump())) out.model_caps = std::move(*caps);
    co_return out;
  }

  std::uint64_t profile_window(std::string_view model_id) override {
    std::lock_guard lock(mutex_);
    for (const auto& e : last_) {
      if (e.id == model_id) return e.context_window.value_or(0);
    }
    return 0;
  }

 private:
  std::shared_ptr<const core::CoreState> core_;
  std::shared_ptr<repos::ProviderSecretStore> secrets_;
  std::mutex mutex_;
  std::vector<velmora::ModelCatalogEntry> last_;  // the entries of the last fetch
};

std::vector<velmora::ModelCatalogEntry> entries_of(const agent_setup::GatewayCatalogue* catalogue) {
  std::vector<velmora::ModelCatalogEntry> out;
  if (!catalogue) return out;
  for (const auto& model : catalogue->models) {
    velmora::ModelCatalogEntry e;
    e.id = model.model_id;
    out.push_back(std::move(e));
  }
  return out;
}

class ProfileAutoModelPort final : public agent_setup::AutoModelPort {
 public:
  ProfileAutoModelPort(std::shared_ptr<const core::CoreState> core, std::shared_ptr<repos::ProviderSecretStore> secrets)
      : core_(std::move(core)), secrets_(std::move(secrets)) {}

  std::optional<repos::ModelAssignment> resolve_role_model(std::optional<std::string_view> tier,
                                                           const agent_setup::GatewayCatalogue* catalogue) override {
    auto doc = [&] {
      auto lock = core::core_db_lock(*core_);
      return repos::load_settings_document(lock.connection(), core_->paths.workspace_dir.string(), *secrets_);
    }();
    if (!doc) return std::nullopt;
    auto default_model = load_velmora_model_setting(*core_);
    const std::string model = default_model && *default_model ? **default_model : std::string();
    return runs::resolve_role_model(doc->model_assignments, doc->default_provider_id, tier.value_or(""), model,
                                    entries_of(catalogue));
  }

  agent_setup::AutoResult choose_auto_model(const agent_setup::AutoRequest& request) override {
    runs::AutoRequest auto_request;
    auto_request.selection = request.selection;
    auto_request.mode = request.mode;
    auto_request.planning_level = request.planning_level;
    auto_request.requires_vision = request.needs_vision;
    auto_request.goal_text = request.goal;
    auto_request.attachments = request.attachments;
    auto_request.disabled_model_ids = request.disabled_model_ids;
    auto_request.intl_edition = types::is_intl_edition();
    std::optional<std::vector<velmora::ModelCatalogEntry>> catalogue;
    if (request.catalogue) catalogue = entries_of(request.catalogue);
    const runs::AutoResult chosen =
        runs::choose_auto_model(auto_request, device::load_model_profiles(core_->paths.data_dir), catalogue,
                                velmora::cached_velmora_model_ids());
    agent_setup::AutoResult out;
    out.selection = repos::ModelAssignment{chosen.provider_id, chosen.model_id};
    out.chosen = chosen.auto_choice;
    out.secondary = chosen.secondary_model;
    out.preferred_vision = chosen.preferred_model;
    return out;
  }

 private:
  std::shared_ptr<const core::CoreState> core_;
  std::shared_ptr<repos::ProviderSecretStore> secrets_;
};

}  // namespace model_ports_detail

std::shared_ptr<agent_setup::GatewayModelPort> make_gateway_model_port(std::shared_ptr<const core::CoreState> core,
                                                                       std::shared_ptr<repos::ProviderSecretStore> secrets) {
  return std::make_shared<model_ports_detail::VelmoraGatewayModelPort>(std::move(core), std::move(secrets));
}

std::shared_ptr<agent_setup::AutoModelPort> make_auto_model_port(std::shared_ptr<const core::CoreState> core,
                                                                 std::shared_ptr<repos::ProviderSecretStore> secrets) {
  return std::make_shared<model_ports_detail::ProfileAutoModelPort>(std::move(core), std::move(secrets));
}

}  // namespace hadrel::app::settings
