#include <hadrel_lib/commands/runs/run_options.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace hadrel::app::runs {
namespace {

using nlohmann::json;

TEST(RunOptions, ModelSelectionForms) {
  const repos::ModelAssignment expected{"openai", "gpt-x"};
  EXPECT_EQ(*read_model_selection(json{{"modelSelection", {{"providerId", "openai"}, {"modelId", "gpt-x"}}}}), expected);
  EXPECT_EQ(*read_model_selection(json{{"modelSelection", {"openai", "gpt-x"}}}), expected);
  EXPECT_EQ(*read_model_selection(json{{"modelSelection", nullptr}}), std::nullopt);
  EXPECT_EQ(*read_model_selection(json::object()), std::nullopt);
  EXPECT_EQ(*read_model_selection(json::array()), std::nullopt);  // a context that is no object has no keys

  struct Case {
    json value;
    std::string message;
  };
  const Case failures[] = {
      {{{"providerId", "openai"}}, "invalid context.modelSelection: missing field `modelId`"},
      {json::array({"openai"}),
       "invalid context.modelSelection: invalid length 1, expected struct ModelAssignment with 2 elements"},
      {json::array({"a", "b", "c"}), "invalid context.modelSelection: invalid length 3, expected fewer elements in array"},
      {{{"providerId", 5}, {"modelId", "m"}}, "invalid context.modelSelection: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : failures) {
    const auto read = read_model_selection(json{{"modelSelection", c.value}});
    ASSERT_FALSE(read) << c.value;
    EXPECT_EQ(read.error(), (RunOptionError{-32602, c.message}));
  }
}

TEST(RunOptions, LenientBooleansAndTexts) {
  struct Case {
    json value;
    TriState expected;
  };
  const Case cases[] = {{true, TriState::on},        {false, TriState::off},         {2, TriState::on},
                        {0, TriState::off},          {-3, TriState::on},             {0.5, TriState::unset},
                        {" TRUE ", TriState::on},    {"False", TriState::off},       {"1", TriState::on},
                        {"yes", TriState::unset},    {json::array(), TriState::unset},
                        {json(std::uint64_t{1} << 63), TriState::unset}};
  for (const auto& c : cases) {
    EXPECT_EQ(read_lenient_bool(json{{"interactiveApproval", c.value}}, "interactiveApproval"), c.expected) << c.value;
  }
  EXPECT_EQ(read_non_blank_text(json{{"browserContext", "   "}}, "browserContext"), std::nullopt);
  EXPECT_EQ(read_non_blank_text(json{{"browserContext", " tab "}}, "browserContext"), " tab ");
  EXPECT_EQ(read_non_blank_text(json{{"browserContext", 3}}, "browserContext"), std::nullopt);
  EXPECT_EQ(read_language(json{{"language", "en-US"}}), "en");
  EXPECT_EQ(read_language(json{{"language", "tlh"}}), std::nullopt);
}

TEST(RunOptions, MapsAndTheFirstFailingKeyInReadingOrder) {
  const auto windows = read_model_context_windows(json{{"modelContextWindows", {{"m1", 64000}, {"m2", 0}}}});
  ASSERT_TRUE(windows);
  EXPECT_EQ((**windows).at("m1"), 64000u);
  EXPECT_EQ(read_model_context_windows(json{{"modelContextWindows", {{"m1", -5}}}}).error().message,
            "invalid context.modelContextWindows: invalid value: integer `-5`, expected u64");
  EXPECT_FALSE(read_model_thinking_enabled(json{{"modelThinkingEnabled", {{"m1", "yes"}}}}));

  // modelSelection is read before modelContextWindows, so its error is the one answered.
  const json both_bad{{"modelSelection", {{"providerId", "p"}}}, {"modelContextWindows", {{"m", -1}}}};
  EXPECT_EQ(read_run_options(both_bad).error().message, "invalid context.modelSelection: missing field `modelId`");

  const json good{{"autoDisabledModelIds", {"a", "b"}},
                  {"enableThinking", "true"},
                  {"unattended", 0},
                  {"entry", "composer"},
                  {"runHints", {{"preferredSkills", {"office-docx"}}}}};
  const auto options = read_run_options(good);
  ASSERT_TRUE(options) << options.error().message;
  EXPECT_EQ(options->auto_disabled_model_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(options->enable_thinking, TriState::on);
  EXPECT_EQ(options->unattended, TriState::off);
  EXPECT_EQ(options->interactive_approval, TriState::unset);
  EXPECT_EQ(options->entry, "composer");
  ASSERT_TRUE(options->run_hints);
  EXPECT_EQ(options->run_hints->preferred_skills, (std::vector<std::string>{"office-docx"}));
}

}  // namespace
}  // namespace hadrel::app::runs
