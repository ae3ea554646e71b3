#include <hadrel_lib/agent/setup/model_resolution.hpp>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {
namespace model_resolution_detail {

using runs::ModelChoice;
using runs::ModelRequest;
using runs::ResolvedRunModel;
using runs::StartFailure;

constexpr std::string_view kVelmoraTarget = "tolvane::velmora";

bool is_auto_word(std::string_view text) {
  const std::string lowered = util::ascii_lower(util::trim_unicode(text));
  return lowered == "__auto__" || lowered == "auto" || lowered == "brantle-auto";
}

bool is_gateway_id(std::string_view id) { return id == kContentProvider || id == kGatewayProvider; }

// What the settings document says about providers.
struct ProviderSettings {
  std::optional<std::string> default_provider;
  std::vector<std::string> fallback_ids;
  std::optional<std::string> gateway_default_model;
};

std::optional<std::string> non_blank(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

db::DbResult<ProviderSettings> read_provider_settings(db::DbConnection& conn) {
  ProviderSettings out;
  auto def = repos::get_setting_value(conn, repos::kDefaultProviderIdKey);
  if (!def) return std::unexpected(std::move(def.error()));
  if (*def) {
    auto parsed = nlohmann::json::parse(**def, nullptr, false);
    out.default_provider = non_blank(parsed.is_string() ? parsed.get<std::string>() : **def);
  }
  auto fallbacks = repos::get_setting_value(conn, repos::kFallbackProviderIdsKey);
  if (!fallbacks) return std::unexpected(std::move(fallbacks.error()));
  if (*fallbacks) {
    auto parsed = nlohmann::json::parse(**fallbacks, nullptr, false);
    if (parsed.is_array()) {
      for (const auto& id : parsed) {
        if (id.is_string() && !util::is_blank(id.get<std::string>())) out.fallback_ids.push_back(id.get<std::string>());
      }
    }
  }
  auto velmora = repos::get_setting_value(conn, "velmoraModel");
  if (!velmora) return std::unexpected(std::move(velmora.error()));
  if (*velmora && !util::is_blank(**velmora)) {
    auto parsed = nlohmann::json::parse(**velmora, nullptr, false);
    out.gateway_default_model =
        parsed.is_string() ? non_blank(parsed.get<std::string>()) : non_blank(std::string(util::trim_unicode(**velmora)));
  }
  return out;
}

// Kept from choosing to resolving.
struct Prepared {
  ProviderSettings settings;
  std::optional<GatewayCatalogue> catalogue;
  AutoResult auto_result;
  bool gateway_run = false;
  std::optional<repos::Provider> provider;  // none for a gateway run, or when none is configured
  std::vector<repos::Provider> fallbacks;
  std::optional<std::string> explicit_model;
  std::optional<std::string> gateway_fallback_model;
};

bool needs_vision(const ModelRequest& r) {
  if (r.attachments) {
    for (const auto& a : *r.attachments) {
      if (util::ascii_lower(a.kind) == "image") return true;
    }
  }
  return r.run_hints && r.run_hints->requires_vision.value_or(false);
}

std::uint64_t catalogue_window(const GatewayCatalogue* catalogue, std::string_view model) {
  if (!catalogue) return 0;
  for (const auto& entry : catalogue->models) {
    if (entry.model_id == model) return entry.context_window;
  }
  return 0;
}

class Resolver final : public runs::RunModelResolver {
 public:
  Resolver(std::shared_ptr<core::CoreState> core, std::shared_ptr<repos::ProviderSecretStore> secrets,
           ModelResolverOptions options)
      : core_(std::move(core)), secrets_(std::move(secrets)), options_(std::move(options)) {}

  boost::asio::awaitable<std::expected<ModelChoice, std::string>> choose(ModelRequest r) override {
    auto prepared = std::make_shared<Prepared>();
    // 2./3. The gateway key and, with one, its catalogue.
    std::optional<std::string> key;
    if (options_.gateway) {
      auto read = options_.gateway->read_gateway_key();
      if (!read) co_return std::unexpected(read.error());
      key = *read;
    }
    if (key) {
      auto fetching = fetch_catalogue(*key);
      prepared->catalogue = co_await std::move(fetching);
      if (prepared->catalogue) options_.gateway->sync_profiles(*prepared->catalogue);
    }
    // 5. Planning level and the explicit model.
    const std::uint8_t level = planning_level(r.mode, r.run_hints);
    if (r.model_selection && !is_auto_selection(r.model_selection)) {
      prepared->explicit_model = r.model_selection->model_id;
    }
    // 6./7. Settings.
    auto settings = db::run_db_call([&]() -> db::DbResult<ProviderSettings> {
      auto lock = core::core_db_lock(*core_);
      return read_provider_settings(lock.connection());
    });
    if (!settings) co_return std::unexpected(settings.error().text());
    prepared->settings = std::move(*settings);
    // 8. The model.
    std::optional<repos::ModelAssignment> selection = r.model_selection;
    const GatewayCatalogue* catalogue = prepared->catalogue ? &*prepared->catalogue : nullptr;
    if (!selection && options_.auto_choice) {
      selection = options_.auto_choice->resolve_role_model(
          r.model_tier ? std::optional<std::string_view>(*r.model_tier) : std::nullopt, catalogue);
    }
    AutoResult chosen;
    if (selection && is_auto_selection(selection)) {
      if (options_.auto_choice) {
        AutoRequest request{*selection, r.mode, level, needs_vision(r), r.goal,
                            r.attachments.value_or(std::vector<repos::Attachment>{}), r.model_tier,
                            r.auto_disabled_model_ids.value_or(std::vector<std::string>{}), catalogue};
        chosen = options_.auto_choice->choose_auto_model(request);
      } else {
        // No Auto choice in this build: Auto chose nothing, which the start refuses.
        chosen.selection = repos::ModelAssignment{std::string(kGatewayProvider), ""};
        chosen.chosen = std::string();
      }
    } else if (selection) {
      chosen.selection = *selection;
    }
    // 9. The content provider's choices go through the gateway.
    if (chosen.selection.provider_id == kContentProvider) chosen.selection.provider_id = std::string(kGatewayProvider);
    const std::optional<repos::ModelAssignment> effective =
        selection ? std::optional<repos::ModelAssignment>(chosen.selection) : std::nullopt;
    // 19.1 The gateway model of the explicit id, before the phase.
    if (std::find(prepared->settings.fallback_ids.begin(), prepared->settings.fallback_ids.end(), kGatewayProvider) !=
            prepared->settings.fallback_ids.end() &&
        !is_gateway_selection(effective, prepared->settings.default_provider) && prepared->explicit_model && catalogue) {
      for (const auto& entry : catalogue->models) {
        if (entry.model_id == util::trim_unicode(*prepared->explicit_model)) prepared->gateway_fallback_model = entry.model_id;
      }
    }
    // 10. The phase.
    std::string detail = chosen.secondary ? fmt::format("auto_phase=plan;execute={}", *chosen.secondary)
                                          : std::string("preparing_provider");
    if (r.sink) r.sink->emit(agent_runtime::RunPhaseEvent{r.run_id, "preparing", std::move(detail), chosen.chosen});
    prepared->auto_result = chosen;
    // 11. The provider.
    if (is_gateway_selection(effective, prepared->settings.default_provider)) {
      prepared->gateway_run = true;
    } else {
      auto loaded = db::run_db_call([&]() -> db::DbResult<std::pair<std::optional<repos::Provider>, std::vector<repos::Provider>>> {
        auto lock = core::core_db_lock(*core_);
        auto lookup = repos::local_provider_key_lookup(*secrets_);
        auto def = repos::get_default_provider(lock.connection(), lookup, *secrets_);
        if (!def) return std::unexpected(std::move(def.error()));
        std::optional<repos::Provider> provider = *def;
        if (effective && !effective->provider_id.empty() && (!provider || provider->id != effective->provider_id)) {
          auto named = repos::get_provider(lock.connection(), effective->provider_id, lookup, *secrets_);
          if (!named) return std::unexpected(std::move(named.error()));
          provider = *named;
        }
        if (provider && effective && !util::is_blank(effective->model_id)) {
          provider->model = std::string(util::trim_unicode(effective->model_id));
        }
        std::vector<repos::Provider> fallbacks;
        for (const auto& id : prepared->settings.fallback_ids) {
          if (is_gateway_id(id)) continue;  // the gateway and the content provider are never fallbacks
          auto fallback = repos::get_provider(lock.connection(), id, lookup, *secrets_);
          if (fallback && *fallback) fallbacks.push_back(std::move(**fallback));
        }
        return std::pair{std::move(provider), std::move(fallbacks)};
      });
      if (!loaded) co_return std::unexpected(loaded.error().text());
      prepared->provider = std::move(loaded->first);
      prepared->fallbacks = std::move(loaded->second);
    }
    ModelChoice choice;
    if (prepared->gateway_run) {
      choice.provider_id = std::string(kGatewayProvider);
      if (!chosen.selection.model_id.empty()) choice.model_id = chosen.selection.model_id;
    } else if (prepared->provider) {
      choice.provider_id = prepared->provider->id;
      if (!util::is_blank(prepared->provider->model)) choice.model_id = prepared->provider->model;
    }
    choice.prepared = prepared;
    co_return choice;
  }

  boost::asio::awaitable<std::expected<ResolvedRunModel, StartFailure>> resolve(ModelRequest r,
                                                                               ModelChoice choice) override {
    auto prepared = std::static_pointer_cast<const Prepared>(choice.prepared);
    if (!prepared) co_return std::unexpected(StartFailure{"model choice missing", std::nullopt});
    const AutoResult& chosen = prepared->auto_result;
    const auto unavailable = StartFailure{fmt::format("MODEL_UNAVAILABLE: {}", kAutoUnavailableText), "MODEL_UNAVAILABLE"};
    // 13. Nothing usable was chosen.
    if ((chosen.chosen && util::is_blank(*chosen.chosen)) ||
        (prepared->gateway_run && util::is_blank(chosen.selection.model_id))) {
      co_return std::unexpected(unavailable);
    }
    // 14. A provider record.
    std::optional<repos::Provider> provider = prepared->provider;
    if (!provider) {
      if (!prepared->gateway_run) {
        co_return std::unexpected(StartFailure{std::string(kNoProviderText), "provider_prepare_failed"});
      }
      if (!options_.gateway) {
        co_return std::unexpected(
            StartFailure{runs::not_available_in_build_text("the model gateway"), "provider_prepare_failed"});
      }
      auto key = options_.gateway->read_gateway_key();
      if (!key) co_return std::unexpected(StartFailure{key.error(), "provider_prepare_failed"});
      if (!*key) co_return std::unexpected(StartFailure{std::string(kNoGatewayKeyText), "provider_prepare_failed"});
      auto building = options_.gateway->build_provider(**key, chosen.selection.model_id);
      auto built = co_await std::move(building);
      if (!built) co_return std::unexpected(StartFailure{built.error(), "provider_prepare_failed"});
      provider = std::move(*built);
    }
    const std::vector<std::string> disabled = r.auto_disabled_model_ids.value_or(std::vector<std::string>{});
    auto is_disabled = [&](std::string_view id) { return std::find(disabled.begin(), disabled.end(), id) != disabled.end(); };
    auto listed = [&](std::string_view id) {
      return std::find(provider->models.begin(), provider->models.end(), id) != provider->models.end();
    };
    // 15. The vision model.
    RunModelDetails details;
    details.auto_chosen = chosen.chosen;
    details.auto_secondary = chosen.secondary;
    details.preferred_vision = chosen.preferred_vision;
    if (chosen.chosen && needs_vision(r) && !chosen.secondary && r.mode != "plan" && chosen.preferred_vision &&
        !is_disabled(*chosen.preferred_vision) && listed(*chosen.preferred_vision) &&
        *chosen.preferred_vision != provider->model) {
      provider->model = *chosen.preferred_vision;
      if (r.sink) {
        r.sink->emit(agent_runtime::RunPhaseEvent{r.run_id, "auto_visual",
                                                  fmt::format("auto_phase=visual;model={}", provider->model),
                                                  provider->model});
      }
    }
    // 16. Auto runs on the gateway.
    if (chosen.chosen) {
      if (provider->id != kGatewayProvider || util::is_blank(provider->model) || !listed(provider->model) ||
          is_disabled(provider->model)) {
        co_return std::unexpected(unavailable);
      }
      std::erase_if(provider->models, [&](const std::string& m) { return is_disabled(m); });
      if (details.auto_secondary && !listed(*details.auto_secondary)) details.auto_secondary.reset();
      if (details.preferred_vision && !listed(*details.preferred_vision)) details.preferred_vision.reset();
    }
    // 17. A model.
    if (util::is_blank(provider->model)) {
      co_return std::unexpected(StartFailure{std::string(kNoModelText), "provider_model_missing"});
    }
    // 18. The context window.
    const bool gateway = provider->id == kGatewayProvider;
    const GatewayCatalogue* catalogue = prepared->catalogue ? &*prepared->catalogue : nullptr;
    std::uint64_t known = 0;
    if (gateway) {
      known = catalogue_window(catalogue, provider->model);
      if (known == 0 && options_.gateway) known = options_.gateway->profile_window(provider->model);
    }
    const std::uint64_t window = combine_context_window(known, context_window_for(r, provider->model), gateway);
    // 19. Fallbacks.
    std::vector<repos::Provider> fallbacks = prepared->fallbacks;
    if (prepared->gateway_fallback_model && !gateway && options_.gateway) {
      if (auto key = options_.gateway->read_gateway_key(); key && *key) {
        auto building = options_.gateway->build_provider(**key, *prepared->gateway_fallback_model);
        if (auto built = co_await std::move(building)) fallbacks.push_back(std::move(*built));
      }
    }
    if (chosen.chosen) {
      std::set<std::string> candidates;
      if (catalogue) {
        for (const auto& entry : catalogue->models) {
          if (!is_disabled(entry.model_id)) candidates.insert(entry.model_id);
        }
      }
      std::erase_if(fallbacks, [&](const repos::Provider& f) {
        return f.id != kGatewayProvider || candidates.find(f.model) == candidates.end();
      });
    }
    details.fallbacks = dedupe_fallbacks(*provider, std::move(fallbacks));
    details.provider = *provider;
    details.gateway_run = prepared->gateway_run;
    details.catalogue = prepared->catalogue;
    ResolvedRunModel resolved;
    resolved.provider_id = provider->id;
    resolved.model_id = provider->model;
    resolved.context_window = window;
    resolved.details = std::make_shared<const RunModelDetails>(std::move(details));
    co_return resolved;
  }

 private:
  boost::asio::awaitable<std::optional<GatewayCatalogue>> fetch_catalogue(std::string key) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, options_.catalogue_timeout);
    auto fetching = options_.gateway->fetch_catalogue(std::move(key));
    auto timing = timer.async_wait(boost::asio::use_awaitable);
    auto race = std::move(fetching) || std::move(timing);
    auto first = co_await std::move(race);
    if (first.index() == 1) {
      util::logger(kVelmoraTarget)->warn("auto catalog timed out");
      co_return std::nullopt;
    }
    auto& fetched = std::get<0>(first);
    if (!fetched) {
      util::logger(kVelmoraTarget)->warn("auto catalog unavailable: {}", fetched.error());
      co_return std::nullopt;
    }
    co_return std::move(*fetched);
  }

  std::shared_ptr<core::CoreState> core_;
  std::shared_ptr<repos::ProviderSecretStore> secrets_;
  ModelResolverOptions options_;
};

}  // namespace model_resolution_detail

using namespace model_resolution_detail;

bool is_auto_selection(const std::optional<repos::ModelAssignment>& selection) {
  if (!selection) return false;
  if (is_auto_word(selection->provider_id)) return true;
  const std::string provider = util::ascii_lower(util::trim_unicode(selection->provider_id));
  const bool auto_model = util::is_blank(selection->model_id) || is_auto_word(selection->model_id);
  return auto_model && (provider.empty() || provider == "brantle" || provider == "tolvane-velmora");
}

bool is_gateway_selection(const std::optional<repos::ModelAssignment>& selection,
                          const std::optional<std::string>& default_provider) {
  if (selection) return is_gateway_id(selection->provider_id);
  return !default_provider || is_gateway_id(*default_provider);
}

std::uint8_t planning_level(std::string_view mode, const std::optional<repos::RunHints>& hints) {
  if (mode == "plan") return 2;
  if (!hints) return 0;
  if (hints->planning_policy == types::PlanningPolicy::never) return 2;
  for (const auto& command : hints->preferred_suite_commands) {
    if (command.requires_plan) return 1;
  }
  if (hints->planning_depth_hint == types::PlanningDepth::brief ||
      hints->planning_depth_hint == types::PlanningDepth::deep) {
    return 1;
  }
  if (hints->planning_policy == types::PlanningPolicy::always) return 1;
  return 0;
}

std::uint64_t combine_context_window(std::uint64_t known, std::uint64_t requested, bool gateway) {
  if (known != 0 && requested != 0) return std::min(known, requested);
  if (known != 0) return known;
  if (requested != 0) return requested;
  return gateway ? 131072 : 0;
}

std::uint64_t context_window_for(const runs::ModelRequest& request, std::string_view resolved_model) {
  const bool explicit_matches = !request.model_selection || is_auto_selection(request.model_selection) ||
                                request.model_selection->model_id == resolved_model;
  if (request.context_window && *request.context_window != 0 && explicit_matches) return *request.context_window;
  if (request.model_context_windows) {
    if (auto it = request.model_context_windows->find(std::string(resolved_model));
        it != request.model_context_windows->end()) {
      return it->second;
    }
  }
  return 0;
}

std::vector<repos::Provider> dedupe_fallbacks(const repos::Provider& primary, std::vector<repos::Provider> fallbacks) {
  std::set<std::pair<std::string, std::string>> seen{{primary.id, primary.model}};
  std::vector<repos::Provider> out;
  for (auto& f : fallbacks) {
    if (seen.insert({f.id, f.model}).second) out.push_back(std::move(f));
  }
  return out;
}

llm::Provider to_llm_provider(const repos::Provider& p) {
  llm::Provider out;
  out.id = p.id;
  out.name = p.name;
  out.base_url = p.base_url;
  out.api_key = p.api_key;
  out.model = p.model;
  out.models = p.models;
  out.model_caps = nlohmann::json::array();
  for (const auto& cap : p.model_caps) {
    out.model_caps.push_back(nlohmann::json{{"id", cap.id}, {"capabilities", cap.capabilities}, {"multimodal", cap.multimodal}});
  }
  out.preset_id = p.preset_id;
  out.is_default = p.is_default;
  out.api_style = p.api_style;
  return out;
}

std::vector<agent_core::ModelSelection> model_candidates(const RunModelDetails& details) {
  std::vector<agent_core::ModelSelection> out;
  auto add = [&](const repos::Provider& p, bool auto_selected) {
    agent_core::ModelSelection s;
    s.provider_id = p.id;
    s.provider_name = p.name;
    s.model_id = p.model;
    s.models = p.models;
    s.auto_selected = auto_selected;
    s.provider = to_llm_provider(p);
    out.push_back(std::move(s));
  };
  add(details.provider, details.auto_chosen.has_value());
  for (const auto& f : details.fallbacks) add(f, false);
  return out;
}

std::shared_ptr<runs::RunModelResolver> make_run_model_resolver(std::shared_ptr<core::CoreState> core,
                                                                std::shared_ptr<repos::ProviderSecretStore> secrets,
                                                                ModelResolverOptions options) {
  return std::make_shared<Resolver>(std::move(core), std::move(secrets), std::move(options));
}

}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
