#include <hadrel_lib/agent/run/context_windows.hpp>

#include <hadrel_llm/gateway.hpp>
#include <hadrel_product_shell/velmora/model_list.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run {

namespace context_windows_detail {

// The smaller of two windows where both are known, else the known one.
std::uint64_t smaller_known(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b != 0) return std::min(a, b);
  return a != 0 ? a : b;
}

}  // namespace context_windows_detail

ContextWindowCatalogs default_context_window_catalogs() {
  ContextWindowCatalogs catalogs;
  catalogs.gateway_cached = [](std::string_view credential, std::string_view model) -> std::uint64_t {
    const auto cached = product_shell::velmora::velmora_model_cache_get(credential);
    if (!cached) return 0;
    for (const auto& entry : *cached)
      if (entry.id == model) return entry.context_window.value_or(0);
    return 0;
  };
  catalogs.content_service = [](std::string_view) -> std::optional<std::uint64_t> { return std::nullopt; };
  return catalogs;
}

ContextWindows resolve_context_windows(const ContextWindowInputs& inputs, const agent_core::ModelSelection& route,
                                       const ContextWindowCatalogs& catalogs) {
  namespace d = context_windows_detail;
  std::uint64_t configured = 0;
  std::uint64_t user = 0;
  if (route.provider_id == inputs.current_provider_id && route.model_id == inputs.current_model_id) {
    configured = inputs.configured_window;
    user = inputs.user_window;
  } else if (auto it = inputs.user_windows.find(route.model_id); it != inputs.user_windows.end()) {
    configured = user = it->second;
  }

  std::uint64_t catalog = 0;
  if (llm::is_velmora_provider_id(route.provider_id)) {
    std::uint64_t from_map = 0;
    if (route.provider_id == llm::kVelmoraProviderId) {
      if (auto it = inputs.gateway_windows.find(route.model_id); it != inputs.gateway_windows.end()) {
        from_map = it->second;
      }
    }
    const std::uint64_t from_cache =
        catalogs.gateway_cached ? catalogs.gateway_cached(route.credential_ref, route.model_id) : 0;
    catalog = d::smaller_known(from_map, from_cache);
  } else if (agent_core::is_brantle_selection(route) && catalogs.content_service) {
    catalog = catalogs.content_service(route.model_id).value_or(0);
  }
  return ContextWindows{d::smaller_known(catalog, configured), catalog, user};
}

}  // namespace hadrel::app::agent_run
