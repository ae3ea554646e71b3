#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_lib/agent/compaction/request_text_estimates.hpp>
#include <hadrel_lib/agent/context/context_assembly.hpp>

namespace hadrel::app::agent_compaction {
namespace {

std::vector<agent_context::ContextView> views_of(std::vector<nlohmann::json> values) {
  std::vector<agent_context::ContextView> out;
  for (auto& value : values) out.push_back({"view", "1", std::make_shared<const nlohmann::json>(std::move(value))});
  return out;
}

std::string written(const std::vector<agent_context::ContextView>& views) {
  std::string out;
  for (const auto& view : views) out += view.value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

// Each turn's views go through one memo: the text must always be the one written afresh,
// including values that compare equal as JSON but are written differently.
TEST(RequestTextEstimates, ViewsTextFollowsEveryChange) {
  const std::vector<std::vector<nlohmann::json>> turns = {
      {},
      {{{"a", 1}}},
      {{{"a", 1}}},                  // unchanged
      {{{"a", 1.0}}},                // same number, written as a float
      {{{"a", -0.0}}},               // equal to 0.0, written with its sign
      {{{"a", 0.0}}},
      {{{"a", 1u}}, {{"b", "x"}}},   // a view added
      {{{"b", "x"}}, {{"a", 1u}}},   // the same views in another order
      {{{"b", "x"}}},                // a view dropped
      {{{"b", "\xff"}}},             // invalid UTF-8 is replaced when written
      {},
  };
  RequestTextEstimates memo;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const auto views = views_of(turns[i]);
    EXPECT_EQ(memo.views_text(views), written(views)) << "turn " << i;
  }
}

// Values shared from one turn to the next (a kept provider's view) mixed with new ones.
TEST(RequestTextEstimates, ViewsTextFollowsSharedAndNewValues) {
  const auto a = std::make_shared<const nlohmann::json>(nlohmann::json{{"a", 1}});
  const auto b = std::make_shared<const nlohmann::json>(nlohmann::json{{"b", "x"}});
  const auto a_float = std::make_shared<const nlohmann::json>(nlohmann::json{{"a", 1.0}});
  const auto a_again = std::make_shared<const nlohmann::json>(nlohmann::json{{"a", 1}});
  const std::vector<std::vector<std::shared_ptr<const nlohmann::json>>> turns = {
      {a, b}, {a, b}, {b, a}, {a_float, b}, {a, b}, {a_again, b}, {a}, {a, b, a},
  };
  RequestTextEstimates memo;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    std::vector<agent_context::ContextView> views;
    for (const auto& value : turns[i]) views.push_back({"view", "1", value});
    EXPECT_EQ(memo.views_text(views), written(views)) << "turn " << i;
  }
}

TEST(RequestTextEstimates, EstimatesAreCountedAfreshWhenATextChanges) {
  struct Step {
    std::size_t slot;
    std::string text;
  };
  const std::vector<Step> steps = {
      {0, ""},           {0, "system prompt"}, {0, "system prompt"}, {1, "system prompt"},
      {0, "系统提示词"}, {2, std::string(5000, 'v')}, {2, std::string(4999, 'v') + "w"}, {1, ""},
  };
  RequestTextEstimates memo;
  for (const auto& step : steps) {
    EXPECT_EQ(memo.estimate(step.slot, step.text), agent_core::estimate_text_tokens(step.text))
        << "slot " << step.slot << " text " << step.text.substr(0, 20);
  }
}

}  // namespace
}  // namespace hadrel::app::agent_compaction
