// A run's model choice as its model calls use it: which provider and model,
// the provider record the requests go out with, and the candidate's model
// list. A model call works on an ordered list of them (first: the run's own
// choice; then its fall-backs). Plain values; copying copies every field.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <hadrel_llm/provider.hpp>

namespace hadrel::agent_core {

struct ModelSelection {
  std::string provider_id;
  std::string provider_name;  // the provider's display name
  std::string model_id;
  std::string credential_ref;  // keys the gateway's cached model list
  std::optional<std::string> fallback_provider_id;
  std::vector<std::string> models;  // the models this candidate's provider offers the run
  bool auto_selected = false;       // the run's model was chosen automatically
  llm::Provider provider;           // the configured provider record
};

// The provider record a request to this selection goes out with: the
// selection's provider record with the selection's model.
llm::Provider request_provider(const ModelSelection& selection);

// The maker's AI-content service ("brantle") by provider id or fall-back provider id.
bool is_brantle_selection(const ModelSelection& selection);

// The (provider id, model id) pair of each selection, in order.
std::vector<std::pair<std::string, std::string>> route_id_pairs(const std::vector<ModelSelection>& selections);

}  // namespace hadrel::agent_core
