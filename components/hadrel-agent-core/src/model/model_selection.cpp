#include <hadrel_agent_core/model/model_selection.hpp>

namespace hadrel::agent_core {

llm::Provider request_provider(const ModelSelection& selection) {
  llm::Provider provider = selection.provider;
  provider.model = selection.model_id;
  return provider;
}

bool is_brantle_selection(const ModelSelection& selection) {
  constexpr std::string_view kBrantle = "brantle";
  return selection.provider_id == kBrantle || selection.fallback_provider_id == kBrantle ||
         llm::is_brantle_provider_id(selection.provider);
}

std::vector<std::pair<std::string, std::string>> route_id_pairs(const std::vector<ModelSelection>& selections) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(selections.size());
  for (const auto& s : selections) pairs.emplace_back(s.provider_id, s.model_id);
  return pairs;
}

}  // namespace hadrel::agent_core
