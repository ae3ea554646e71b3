#include <hadrel_lib/commands/runs/auto_model_choice.hpp>

#include <map>

#include <gtest/gtest.h>

namespace hadrel::app::runs {
namespace auto_model_choice_test {

EnvReader env_of(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

std::vector<ModelCatalogEntry> catalogue(std::initializer_list<const char*> ids) {
  std::vector<ModelCatalogEntry> out;
  for (const char* id : ids) {
    ModelCatalogEntry e;
    e.id = id;
    out.push_back(e);
  }
  return out;
}

device::ModelProfiles profiles() {
  device::ModelProfiles doc;
  doc.auto_default = "gpt-5";
  doc.profiles = {{"deep-r1", "premium", false, true, {}, 31, ""},
                  {"gpt-5", "standard", true, false, {}, 21, ""},
                  {"gpt-mini", "fast", false, false, {}, 10, ""}};
  return doc;
}

TEST(AutoSelection, TierModelFallsBackToAuto) {
  repos::ModelAssignments assignments;
  const auto cat = catalogue({"gpt-5"});
  EXPECT_EQ(resolve_role_model(assignments, std::nullopt, "premium", "gpt-5", cat), (ModelSelection{"tolvane-velmora", "gpt-5"}));
  EXPECT_EQ(resolve_role_model(assignments, std::nullopt, "premium", "gone", cat), (ModelSelection{"__auto__", ""}));
  EXPECT_EQ(resolve_role_model(assignments, std::string("openai"), "premium", "gpt-5", cat), std::nullopt);
  assignments.premium = repos::ModelAssignment{"openai", "o3"};
  EXPECT_EQ(resolve_role_model(assignments, std::nullopt, "premium", "", cat), (ModelSelection{"openai", "o3"}));
  assignments.standard = repos::ModelAssignment{"auto", ""};
  EXPECT_EQ(resolve_role_model(assignments, std::nullopt, "standard", "", cat), (ModelSelection{"__auto__", ""}));
}

TEST(AutoComplexity, PlanAttachmentsAndTheLexiconSwitches) {
  AutoRequest plan{.mode = "plan"};
  EXPECT_TRUE(auto_request_is_complex(plan, env_of({})));
  AutoRequest file{.attachments = {repos::Attachment{.kind = "document"}}};
  EXPECT_TRUE(auto_request_is_complex(file, env_of({})));
  AutoRequest image{.attachments = {repos::Attachment{.kind = "IMAGE"}}};
  EXPECT_FALSE(auto_request_is_complex(image, env_of({})));

  AutoRequest goal{.goal_text = "Please Refactor this"};
  EXPECT_FALSE(auto_request_is_complex(goal, env_of({})));
  EXPECT_TRUE(auto_request_is_complex(goal, env_of({{"HADREL_LEXICON", "on"}})));
  EXPECT_FALSE(auto_request_is_complex(goal, env_of({{"HADREL_LEXICON_COMPLEXITY", "false"}, {"HADREL_LEXICON", "true"}})));
  EXPECT_TRUE(auto_request_is_complex(goal, env_of({{"HADREL_LEXICON_COMPLEXITY", "maybe"}, {"HADREL_LEXICON", "shadow"}})));
  AutoRequest orchestration{.goal_text = "orchestration of jobs"};
  EXPECT_TRUE(auto_request_is_complex(orchestration, env_of({{"HADREL_LEXICON", "1"}})));
  AutoRequest chinese{.goal_text = "帮我重构一下"};
  EXPECT_TRUE(auto_request_is_complex(chinese, env_of({{"HADREL_LEXICON", "1"}})));
}

TEST(AutoChoice, PicksFromTheCatalogueByComplexity) {
  const auto cat = catalogue({"deep-r1", "gpt-5", "gpt-mini"});
  AutoRequest simple{.selection = ModelSelection{"__auto__", ""}, .goal_text = "hi"};
  auto chosen = choose_auto_model(simple, profiles(), cat, {}, env_of({}));
  EXPECT_EQ(chosen.provider_id, "tolvane-velmora");
  EXPECT_EQ(chosen.model_id, "gpt-5");
  EXPECT_EQ(chosen.auto_choice, "gpt-5");
  EXPECT_FALSE(chosen.secondary_model);
  EXPECT_EQ(chosen.preferred_model, "gpt-5");

  AutoRequest complex{.selection = ModelSelection{"auto", ""}, .mode = "plan"};
  auto planned = choose_auto_model(complex, profiles(), cat, {}, env_of({}));
  EXPECT_EQ(planned.model_id, "deep-r1");
  EXPECT_EQ(planned.secondary_model, "gpt-5");

  AutoRequest disabled{.selection = ModelSelection{"auto", ""}, .mode = "plan", .disabled_model_ids = {"deep-r1"}};
  EXPECT_EQ(choose_auto_model(disabled, profiles(), cat, {}, env_of({})).model_id, "gpt-5");
}

TEST(AutoChoice, NoModelLeftWithACatalogueButTheAutoDefaultWithout) {
  AutoRequest all_off{.selection = ModelSelection{"auto", ""}, .disabled_model_ids = {"a", "b"}};
  auto none = choose_auto_model(all_off, profiles(), catalogue({"a", "b"}), {}, env_of({}));
  EXPECT_EQ(none.model_id, "");
  AutoRequest all_profiles_off{.selection = ModelSelection{"auto", ""},
                               .disabled_model_ids = {"deep-r1", "gpt-5", "gpt-mini"}};
  auto fallback = choose_auto_model(all_profiles_off, profiles(), std::nullopt, {}, env_of({}));
  EXPECT_EQ(fallback.model_id, "gpt-5");
  EXPECT_EQ(fallback.provider_id, "brantle");
  // Catalogue models without profiles: the first remaining one.
  auto unknown = choose_auto_model(AutoRequest{.selection = ModelSelection{"auto", ""}}, profiles(),
                                   catalogue({"x-1", "x-2"}), {}, env_of({}));
  EXPECT_EQ(unknown.model_id, "x-1");
  // The cached catalogue serves when the start fetched none.
  auto cached = choose_auto_model(AutoRequest{.selection = ModelSelection{"auto", ""}}, profiles(), std::nullopt,
                                  {"gpt-mini"}, env_of({}));
  EXPECT_EQ(cached.model_id, "gpt-mini");
  EXPECT_EQ(cached.provider_id, "tolvane-velmora");
  EXPECT_EQ(auto_unavailable("/nonexistent-dir/hadrel.sqlite", "run-1", true),
            "当前货架没有可用于 Auto 的模型，请手动选择一个可用模型");
  EXPECT_EQ(kAutoUnavailableCode, "MODEL_UNAVAILABLE");
}

TEST(AutoChoice, ASelectionThatIsNotAutoPassesThrough) {
  auto kept = choose_auto_model(AutoRequest{.selection = ModelSelection{"openai", "gpt-4o"}}, profiles(), std::nullopt,
                                {}, env_of({}));
  EXPECT_EQ(kept.provider_id, "openai");
  EXPECT_EQ(kept.model_id, "gpt-4o");
  EXPECT_FALSE(kept.auto_choice);
  EXPECT_FALSE(kept.secondary_model);
}

}  // namespace auto_model_choice_test
}  // namespace hadrel::app::runs
