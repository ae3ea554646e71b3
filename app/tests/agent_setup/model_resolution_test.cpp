#include <hadrel_lib/agent/setup/model_resolution.hpp>
#include <hadrel_repos/settings_values.hpp>

#include <gtest/gtest.h>

#include "../../../components/hadrel-repos/tests/fake_secret_store.hpp"
#include "run_setup_fixture.hpp"

namespace hadrel::app::agent_setup {
namespace {

using runs::ModelRequest;
using repos::ModelAssignment;

TEST(ModelResolutionRules, AutoAndGatewaySelections) {
  EXPECT_TRUE(is_auto_selection(ModelAssignment{" AUTO ", "gpt"}));
  EXPECT_FALSE(is_auto_selection(ModelAssignment{"auto-x", "gpt"}));
  EXPECT_TRUE(is_auto_selection(ModelAssignment{"", "auto"}));
  EXPECT_TRUE(is_auto_selection(ModelAssignment{"brantle", ""}));
  EXPECT_FALSE(is_auto_selection(ModelAssignment{"openai", ""}));
  EXPECT_FALSE(is_auto_selection(std::nullopt));
  EXPECT_TRUE(is_gateway_selection(ModelAssignment{"tolvane-velmora", "m"}, "openai"));
  EXPECT_FALSE(is_gateway_selection(ModelAssignment{"openai", "m"}, std::nullopt));
  EXPECT_TRUE(is_gateway_selection(std::nullopt, std::nullopt));
  EXPECT_FALSE(is_gateway_selection(std::nullopt, std::string("openai")));
}

TEST(ModelResolutionRules, PlanningLevel) {
  repos::RunHints hints;
  EXPECT_EQ(planning_level("plan", std::nullopt), 2);
  EXPECT_EQ(planning_level("execute", std::nullopt), 0);
  hints.planning_policy = types::PlanningPolicy::never;
  EXPECT_EQ(planning_level("execute", hints), 2);
  hints.planning_policy = types::PlanningPolicy::auto_;
  hints.planning_depth_hint = types::PlanningDepth::deep;
  EXPECT_EQ(planning_level("execute", hints), 1);
  hints.planning_depth_hint = types::PlanningDepth::direct;
  EXPECT_EQ(planning_level("execute", hints), 0);
  hints.planning_policy = types::PlanningPolicy::always;
  EXPECT_EQ(planning_level("execute", hints), 1);
}

TEST(ModelResolutionRules, ContextWindows) {
  EXPECT_EQ(combine_context_window(200000, 64000, true), 64000u);
  EXPECT_EQ(combine_context_window(0, 0, true), 131072u);
  EXPECT_EQ(combine_context_window(0, 0, false), 0u);
  EXPECT_EQ(combine_context_window(0, 8000, false), 8000u);
  ModelRequest r;
  r.context_window = 64000;
  r.model_selection = ModelAssignment{"p", "other"};
  r.model_context_windows = std::map<std::string, std::uint64_t>{{"m", 32000}};
  EXPECT_EQ(context_window_for(r, "m"), 32000u);  // the explicit window was for another model
  r.model_selection = ModelAssignment{"p", "m"};
  EXPECT_EQ(context_window_for(r, "m"), 64000u);
}

TEST(ModelResolutionRules, FallbackDuplicatesCollapse) {
  repos::Provider primary;
  primary.id = "a";
  primary.model = "m1";
  repos::Provider same = primary;
  repos::Provider b1;
  b1.id = "b";
  b1.model = "m2";
  auto out = dedupe_fallbacks(primary, {same, b1, b1});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, "b");
}

class ModelResolution : public run_setup_fixture::RunSetupStore {
 protected:
  ModelRequest request(const std::string& run_id) {
    ModelRequest r;
    r.run_id = run_id;
    r.session_id = session_;
    r.mode = "execute";
    r.goal = "hello";
    r.sink = sink_;
    return r;
  }
  std::expected<runs::ResolvedRunModel, runs::StartFailure> resolve(ModelRequest r) {
    auto resolver = make_run_model_resolver(core_, secrets_);
    auto choice = runtime_->block_on(resolver->choose(r));
    if (!choice) return std::unexpected(runs::StartFailure{choice.error(), std::nullopt});
    return runtime_->block_on(resolver->resolve(r, *choice));
  }
  void save(const std::string& id, const std::string& model, bool is_default, std::string key = "sk-local") {
    repos::Provider p;
    p.id = id;
    p.name = id;
    p.base_url = "http://127.0.0.1:9/v1";
    p.api_key = std::move(key);
    p.model = model;
    p.models = {model};
    p.is_default = is_default;
    p.api_style = types::ApiStyle::chat;
    ASSERT_TRUE(repos::save_provider(conn(), p, *secrets_));
  }
  std::shared_ptr<repos::fake_secret_store::FakeSecretStore> secrets_ =
      std::make_shared<repos::fake_secret_store::FakeSecretStore>();
};

TEST_F(ModelResolution, RefusalsWhenNothingCanBeResolved) {
  // A non-gateway selection without any configured provider.
  auto r = request("run-1");
  r.model_selection = ModelAssignment{"openai", "gpt-x"};
  auto none = resolve(r);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, kNoProviderText);
  EXPECT_EQ(none.error().code, "provider_prepare_failed");

  // Auto in a build without the Auto choice.
  auto a = request("run-2");
  a.model_selection = ModelAssignment{"auto", ""};
  auto unavailable = resolve(a);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().code, "MODEL_UNAVAILABLE");
  EXPECT_NE(unavailable.error().text.find(kAutoUnavailableText), std::string::npos);

  // A configured default provider without a model.
  save("local", "", true);
  auto blank = resolve(request("run-3"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text, kNoModelText);
  EXPECT_EQ(blank.error().code, "provider_model_missing");

  // No default provider named and no selection: a gateway run, which this build cannot serve.
  ASSERT_TRUE(repos::set_default_provider(conn(), std::nullopt));
  auto gateway = resolve(request("run-4"));
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error().code, "MODEL_UNAVAILABLE");
}

TEST_F(ModelResolution, TheDefaultProviderServesTheRun) {
  save("fake", "fake-model", true);
  save("backup", "backup-model", false);
  save("brantle", "content-model", false);
  exec(R"(INSERT INTO settings (key, value) VALUES ('fallbackProviderIds', '["backup","brantle","fake","missing"]'))");
  auto r = request("run-ok");
  r.model_context_windows = std::map<std::string, std::uint64_t>{{"fake-model", 32000}};
  auto resolved = resolve(r);
  ASSERT_TRUE(resolved) << resolved.error().text;
  EXPECT_EQ(resolved->provider_id, "fake");
  EXPECT_EQ(resolved->model_id, "fake-model");
  EXPECT_EQ(resolved->context_window, 32000u);
  const auto* details = static_cast<const RunModelDetails*>(resolved->details.get());
  ASSERT_TRUE(details);
  EXPECT_EQ(details->provider.api_key, "sk-local");
  ASSERT_EQ(details->fallbacks.size(), 1u);
  EXPECT_EQ(details->fallbacks[0].id, "backup");
  const auto candidates = model_candidates(*details);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].provider.base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(sink_->phases(), std::vector<std::string>{"preparing"});
  EXPECT_EQ(sink_->of_type("run_phase")[0].json["detail"], "preparing_provider");

  // A selection naming another configured provider and model.
  auto named = request("run-named");
  named.model_selection = ModelAssignment{"backup", " backup-2 "};
  auto picked = resolve(named);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->provider_id, "backup");
  EXPECT_EQ(picked->model_id, "backup-2");
}

}  // namespace
}  // namespace hadrel::app::agent_setup
