// Model and provider resolution of a run start: which provider serves the
// run, which model it asks for, which records stand by as fallbacks and how
// large the context window is, or the coded refusal when none can be found.
// The model gateway (its key, catalogue and provider record) and the Auto
// choice are other parts' services, reached through the two ports below; a
// build without them resolves configured providers only and refuses Auto.
#pragma once

#include <hadrel_agent_core/model/model_selection.hpp>
#include <hadrel_lib/commands/runs/run_start_services.hpp>
#include <hadrel_repos/providers_repo.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::core {
struct CoreState;
}

namespace hadrel::app::agent_setup {

inline constexpr std::string_view kGatewayProvider = "tolvane-velmora";
inline constexpr std::string_view kContentProvider = "brantle";
inline constexpr std::string_view kNoProviderText =
    "尚未配置任何可用的 LLM 提供商：请在\"设置 → 模型设置\"里添加一个供应商，或登录宿主账号以启用 Tolvane 内置模型。";
inline constexpr std::string_view kNoModelText = "当前没有可用模型，请选择一个模型后再试";
inline constexpr std::string_view kNoGatewayKeyText = "Velmora 云后端缺少 gwKey，且当前回退策略为关闭";
inline constexpr std::string_view kAutoUnavailableText = "当前货架没有可用于 Auto 的模型，请手动选择一个可用模型";

struct GatewayCatalogueEntry {
  std::string model_id;
  std::uint64_t context_window = 0;  // 0: unknown
};

struct GatewayCatalogue {
  std::vector<GatewayCatalogueEntry> models;
};

// The model gateway's services: key, catalogue, profile sync and provider record.
class GatewayModelPort {
 public:
  virtual ~GatewayModelPort() = default;
  // The gateway key; an error text when the credential store cannot be read.
  virtual std::expected<std::optional<std::string>, std::string> read_gateway_key() = 0;
  virtual boost::asio::awaitable<std::expected<GatewayCatalogue, std::string>> fetch_catalogue(std::string key) = 0;
  virtual void sync_profiles(const GatewayCatalogue& catalogue) = 0;
  virtual boost::asio::awaitable<std::expected<repos::Provider, std::string>> build_provider(std::string key,
                                                                                           std::string model_id) = 0;
  // The window the profile table gives for a model id; 0 when unknown.
  virtual std::uint64_t profile_window(std::string_view model_id) = 0;
};

struct AutoRequest {
  repos::ModelAssignment selection;
  std::string mode;
  std::uint8_t planning_level = 0;
  bool needs_vision = false;
  std::string goal;
  std::vector<repos::Attachment> attachments;
  std::optional<std::string> model_tier;
  std::vector<std::string> disabled_model_ids;
  const GatewayCatalogue* catalogue = nullptr;
};

struct AutoResult {
  repos::ModelAssignment selection;           // the chosen (or unchanged) selection
  std::optional<std::string> chosen;          // present only when Auto was applied
  std::optional<std::string> secondary;
  std::optional<std::string> preferred_vision;
};

// The Auto choice of models.
class AutoModelPort {
 public:
  virtual ~AutoModelPort() = default;
  // The model the settings assign to the tier, the Auto selection, or none.
  virtual std::optional<repos::ModelAssignment> resolve_role_model(std::optional<std::string_view> tier,
                                                                   const GatewayCatalogue* catalogue) = 0;
  virtual AutoResult choose_auto_model(const AutoRequest& request) = 0;
};

// An Auto selection: provider "__auto__", "auto" or "brantle-auto", or an Auto
// model id ("", "__auto__", "auto", "brantle-auto") of no provider or a gateway provider.
bool is_auto_selection(const std::optional<repos::ModelAssignment>& selection);
// The selection names a gateway provider; without one, the default provider is a gateway or absent.
bool is_gateway_selection(const std::optional<repos::ModelAssignment>& selection,
                          const std::optional<std::string>& default_provider);
// 2 for plan mode; 0 without hints; 2 for policy "never"; 1 when planning is asked for; else 0.
std::uint8_t planning_level(std::string_view mode, const std::optional<repos::RunHints>& hints);
// The smaller non-zero of the known and requested windows; both zero: 131072 for the gateway, else 0.
std::uint64_t combine_context_window(std::uint64_t known, std::uint64_t requested, bool gateway);
// The request's explicit window for the resolved model, else its per-model entry, else 0.
std::uint64_t context_window_for(const runs::ModelRequest& request, std::string_view resolved_model);
// Duplicates by (provider id, model id) removed, the primary's pair counting as present.
std::vector<repos::Provider> dedupe_fallbacks(const repos::Provider& primary, std::vector<repos::Provider> fallbacks);

// The provider record as the LLM client takes it.
llm::Provider to_llm_provider(const repos::Provider& provider);

// What the resolution hands on to the run: the run parameters' `model_details`
// hold one of these (or nothing, for a start resolved elsewhere).
struct RunModelDetails {
  repos::Provider provider;
  std::vector<repos::Provider> fallbacks;  // without the primary
  bool gateway_run = false;
  std::optional<std::string> auto_chosen;
  std::optional<std::string> auto_secondary;
  std::optional<std::string> preferred_vision;
  std::optional<GatewayCatalogue> catalogue;
};

// The run's model candidates: the primary with its model, then each fallback.
std::vector<agent_core::ModelSelection> model_candidates(const RunModelDetails& details);

struct ModelResolverOptions {
  std::shared_ptr<GatewayModelPort> gateway;  // none: no gateway in this build
  std::shared_ptr<AutoModelPort> auto_choice;  // none: Auto selections are refused as unavailable
  std::chrono::milliseconds catalogue_timeout{3000};
};

std::shared_ptr<runs::RunModelResolver> make_run_model_resolver(std::shared_ptr<core::CoreState> core,
                                                                std::shared_ptr<repos::ProviderSecretStore> secrets,
                                                                ModelResolverOptions options = {});

}  // namespace hadrel::app::agent_setup
