#include <hadrel_lib/commands/runs/auto_model_choice.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <hadrel_db/connection.hpp>
#include <hadrel_lib/agent/setup/model_resolution.hpp>
#include <hadrel_lib/commands/runs/run_acceptance.hpp>
#include <hadrel_llm/gateway.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::runs {

namespace auto_model_choice_detail {

constexpr std::array<std::string_view, 23> kComplexityLexicon = {
    "编程", "编写代码", "代码", "重构", "规划",   "计划",     "多步",     "编排",  "架构",     "设计方案",  "调试",
    "算法", "实现",     "开发", "coding", "code", "refactor", "plan",     "architect", "debug", "implement", "algorithm",
    "orchestrat"};

constexpr std::string_view kBrantleProviderId = "brantle";

std::optional<std::string> real_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::ranges::find(list, id) != list.end();
}

}  // namespace auto_model_choice_detail

std::optional<std::string> find_catalogue_model(const std::vector<ModelCatalogEntry>& catalogue, std::string_view id) {
  const std::string trimmed(util::trim_unicode(id));
  if (trimmed.empty() || device::is_auto_model_id(trimmed)) return std::nullopt;
  for (const auto& entry : catalogue) {
    if (entry.id == trimmed) return trimmed;
  }
  return std::nullopt;
}

std::optional<ModelSelection> resolve_role_model(const repos::ModelAssignments& assignments,
                                                 const std::optional<std::string>& default_provider,
                                                 std::string_view tier, std::string_view default_model,
                                                 const std::vector<ModelCatalogEntry>& catalogue) {
  const ModelSelection auto_selection{"__auto__", ""};
  std::optional<ModelSelection> assigned;
  const std::optional<repos::ModelAssignment>* slot = tier == "premium"    ? &assignments.premium
                                                      : tier == "standard" ? &assignments.standard
                                                                           : nullptr;
  if (slot && *slot) assigned = ModelSelection{(*slot)->provider_id, (*slot)->model_id};
  if (assigned) {
    if (agent_setup::is_auto_selection(assigned)) return auto_selection;
    if (!agent_setup::is_gateway_selection(assigned, default_provider)) return assigned;
  } else if (!agent_setup::is_gateway_selection(std::nullopt, default_provider)) {
    return std::nullopt;
  }
  const std::string_view wanted = assigned ? std::string_view(assigned->model_id) : default_model;
  if (auto found = find_catalogue_model(catalogue, wanted)) {
    return ModelSelection{std::string(llm::kVelmoraProviderId), *found};
  }
  return auto_selection;
}

bool auto_request_is_complex(const AutoRequest& request, const EnvReader& env) {
  using namespace auto_model_choice_detail;
  if (request.mode == "plan") return true;
  const bool non_image_attachment =
      request.intl_edition && std::ranges::any_of(request.attachments, [](const repos::Attachment& a) {
        return util::ascii_lower(a.kind) != "image";
      });
  if (non_image_attachment || request.planning_level == 1) return true;
  const EnvReader read = env ? env : EnvReader(real_env);
  bool lexicon = false;
  device::LexiconSwitch decided = device::LexiconSwitch::not_understood;
  if (auto value = read(kLexiconComplexityEnv)) decided = device::parse_lexicon_switch(*value);
  if (decided == device::LexiconSwitch::not_understood) {
    if (auto value = read(kLexiconEnv)) decided = device::parse_lexicon_switch(*value);
  }
  lexicon = decided == device::LexiconSwitch::on;
  if (!lexicon) return false;
  const std::string lowered = util::ascii_lower(request.goal_text);
  return std::ranges::any_of(kComplexityLexicon, [&](std::string_view word) {
    return request.goal_text.find(word) != std::string::npos || lowered.find(util::ascii_lower(word)) != std::string::npos;
  });
}

AutoResult choose_auto_model(const AutoRequest& request, const device::ModelProfiles& profiles,
                             const std::optional<std::vector<ModelCatalogEntry>>& catalogue,
                             const std::vector<std::string>& cached_ids, const EnvReader& env) {
  using namespace auto_model_choice_detail;
  AutoResult out;
  if (!agent_setup::is_auto_selection(request.selection)) {
    if (request.selection) {
      out.provider_id = request.selection->provider_id;
      out.model_id = request.selection->model_id;
    }
    return out;
  }
  device::AutoContext context;
  context.has_image = request.requires_vision || std::ranges::any_of(request.attachments, [](const repos::Attachment& a) {
                        return util::ascii_lower(a.kind) == "image";
                      });
  context.plan_mode = request.mode == "plan";
  context.complex = auto_request_is_complex(request, env);

  std::vector<std::string> candidates;
  bool from_gateway = false;
  if (catalogue) {
    for (const auto& entry : *catalogue) candidates.push_back(entry.id);
    from_gateway = true;
  } else if (!cached_ids.empty()) {
    candidates = cached_ids;
    from_gateway = true;
  } else {
    for (const auto& p : profiles.profiles) candidates.push_back(p.id);
  }
  std::erase_if(candidates, [&](const std::string& id) { return contains(request.disabled_model_ids, id); });

  out.preferred_model = device::preferred_auto_model(profiles, candidates);

  std::optional<std::string> fallback;
  if (catalogue && !candidates.empty()) {
    fallback = device::fast_fallback_model(profiles, candidates);
    if (!fallback) fallback = candidates.front();
  } else if (!catalogue && candidates.empty()) {
    candidates.push_back(profiles.auto_default);
  }

  device::AutoRanking ranking = device::rank_auto_models(context, profiles, candidates);
  std::string primary = ranking.primary;
  if (catalogue && !contains(candidates, primary)) {
    primary = fallback.value_or("");
  } else if (device::is_auto_model_id(primary)) {
    primary = device::document_auto_default(profiles);
  }
  std::string secondary = ranking.secondary;
  if (catalogue && (candidates.empty() || !contains(candidates, secondary))) secondary = primary;
  if (device::is_auto_model_id(secondary)) secondary = primary;

  out.provider_id = from_gateway ? std::string(llm::kVelmoraProviderId) : std::string(kBrantleProviderId);
  out.model_id = primary;
  out.auto_choice = primary;
  if (ranking.named_secondary && secondary != primary) out.secondary_model = secondary;
  return out;
}

std::string auto_unavailable(const std::filesystem::path& main_db_path, std::string_view run_id, bool mark_failed) {
  if (mark_failed) {
    if (auto conn = db::open_db_connection(main_db_path.string())) {
      (void)record_run_start_failure(*conn, run_id, kAutoUnavailableCode, kAutoUnavailableMessage);
    }
  }
  return std::string(kAutoUnavailableMessage);
}

}  // namespace hadrel::app::runs
