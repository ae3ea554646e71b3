#include <hadrel_agent_core/context/request_message_memo.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hadrel_agent_core/context/request_messages.hpp>
#include <hadrel_agent_core/context/session_context.hpp>

#include "message_builders.hpp"

namespace hadrel::agent_core {
namespace {

using namespace test_support;
using History = std::vector<repos::MessageRecord>;

constexpr std::uint64_t kWhole = (std::uint64_t{1} << 62) - 1;
const std::string kSkillBody = "[hadrel-skill-body:office:v1]\nsteps\n[hadrel-skill-body-end]";

// A run's history: the user's request, then a bash call, a read and their results per turn; the
// first bash result is over its tool's limit, the second call's arguments compress in the old window
// and a blank reply follows the third turn.
History run_history(int turns) {
  History h{user_message("build the report")};
  for (int t = 0; t < turns; ++t) {
    const std::string n = std::to_string(t);
    const std::string command = t == 1 ? std::string(400, 'c') : "make step" + n;
    h.push_back(assistant_calls({{"b" + n, "bash", R"({"command":")" + command + R"("})"},
                                 {"r" + n, "read_file", R"({"path":"/w/notes.txt"})"}},
                                "turn " + n));
    h.push_back(tool_message("b" + n, t == 0 ? std::string(12000, 'k') : std::string(600 + 40 * t, 'o') + n));
    h.push_back(tool_message("r" + n, t % 2 == 0 ? "notes v1" : std::string(900, 'n')));
    if (t == 2) h.push_back(assistant_text("  "));
  }
  return h;
}

struct Build {
  History history;
  std::uint64_t budget = kWhole;
  bool content_estimates = true;
  std::string system_prompt = "SYS";
  std::uint64_t estimate_offset = 0;  // added to every handed-in estimate
};

RequestMessages build_with(const Build& b, RequestMessageMemo* memo) {
  std::vector<std::uint64_t> estimates;
  for (const auto& m : b.history) estimates.push_back(estimate_text_tokens(m.content) + b.estimate_offset);
  return build_request_messages(b.system_prompt, b.history, estimates, b.budget, false, RequestBuildEnv{},
                                b.content_estimates, memo);
}

void expect_same(const RequestMessages& memoised, const RequestMessages& fresh, const std::string& label) {
  ASSERT_EQ(memoised.messages.size(), fresh.messages.size()) << label;
  for (std::size_t i = 0; i < fresh.messages.size(); ++i) {
    EXPECT_TRUE(memoised.messages[i] == fresh.messages[i]) << label << " message " << i;
  }
  EXPECT_EQ(memoised.history, fresh.history) << label;
  EXPECT_EQ(memoised.old, fresh.old) << label;
  EXPECT_EQ(memoised.recent, fresh.recent) << label;
  EXPECT_EQ(memoised.projected, fresh.projected) << label;
  EXPECT_EQ(memoised.hygiene_collapsed, fresh.hygiene_collapsed) << label;
  EXPECT_EQ(memoised.budget, fresh.budget) << label;
  EXPECT_EQ(memoised.projected_tokens, fresh.projected_tokens) << label;
  EXPECT_EQ(memoised.history_tool_tokens, fresh.history_tool_tokens) << label;
  EXPECT_EQ(memoised.prev_turn_tool_tokens, fresh.prev_turn_tool_tokens) << label;
}

// The record answering call `id`.
repos::MessageRecord& result_of(History& h, const std::string& id) {
  for (auto& m : h) {
    if (m.role == "tool" && m.tool_call_id == id) return m;
  }
  throw std::runtime_error("no result for " + id);
}

repos::ToolCall& call_of(History& h, const std::string& id) {
  for (auto& m : h) {
    if (!m.tool_calls) continue;
    for (auto& call : *m.tool_calls) {
      if (call.id == id) return call;
    }
  }
  throw std::runtime_error("no call " + id);
}

struct Change {
  std::string name;
  std::function<void(Build&)> apply;
};

// Each change is made to a history built once already with the memo; every build with the memo
// must give what a build without it gives, also after the next turn is appended.
const std::vector<Change>& changes() {
  static const std::vector<Change> table{
      {"nothing", [](Build&) {}},
      {"a turn appended", [](Build& b) { b.history = run_history(7); }},
      {"a result edited", [](Build& b) { result_of(b.history, "b2").content = "edited"; }},
      {"a result's error flag set", [](Build& b) { result_of(b.history, "b1").tool_is_error = true; }},
      {"a message removed",
       [](Build& b) { b.history.erase(b.history.begin() + 3); }},
      {"compacted to a summary",
       [](Build& b) {
         History kept{user_message("build the report"), assistant_text("summary of turns 0-3")};
         kept.insert(kept.end(), b.history.begin() + 13, b.history.end());
         b.history = std::move(kept);
       }},
      {"a result pruned to a placeholder",
       [](Build& b) { result_of(b.history, "b3").content = std::string(kOldResultPlaceholder); }},
      {"a result grown past its cut",
       [](Build& b) { result_of(b.history, "b4").content = std::string(20000, 'x'); }},
      {"a call renamed, which lifts its result's cut", [](Build& b) { call_of(b.history, "b0").name = "use_skill"; }},
      {"a read's path changed", [](Build& b) { call_of(b.history, "r2").arguments = R"({"path":"/w/other.txt"})"; }},
      {"a call's arguments and provider data changed",
       [](Build& b) {
         call_of(b.history, "b5").arguments = std::string(500, 'a');
         b.history[1].provider_data = nlohmann::json{{"signature", "s"}};
       }},
      {"a result arrives for a missing call",
       [](Build& b) {
         b.history.push_back(assistant_calls({{"late", "bash"}, {"later", "bash"}}));
         b.history.push_back(tool_message("later", "answered"));
       }},
      {"a held event between a call and its result",
       [](Build& b) { b.history.insert(b.history.end() - 1, system_message("file changed")); }},
      {"a skill body repeated",
       [](Build& b) {
         for (const char* id : {"s1", "s2"}) {
           b.history.push_back(assistant_calls({{id, "use_skill", R"({"name":"office"})"}}));
           b.history.push_back(tool_message(id, kSkillBody));
         }
       }},
      {"a finish settles the earlier results",
       [](Build& b) {
         b.history.push_back(assistant_calls({{"fin", "finish", R"({"summary":"done"})"}}));
         b.history.push_back(tool_message("fin", "finished"));
         b.history.push_back(user_message("one more thing"));
       }},
      {"a failed result among the old ones",
       [](Build& b) {
         result_of(b.history, "b0").tool_is_error = true;
         result_of(b.history, "b1").tool_is_error = true;
       }},
      {"the budget narrowed", [](Build& b) { b.budget = b.budget == kWhole ? 1200 : 1; }},
      {"the budget widened", [](Build& b) { b.budget = kWhole; }},
      {"the estimates counted afresh", [](Build& b) { b.content_estimates = !b.content_estimates; }},
      {"other estimates handed in", [](Build& b) { b.estimate_offset = 3; }},
      {"the system prompt changed", [](Build& b) { b.system_prompt = "SYS v2"; }},
      {"the history emptied", [](Build& b) { b.history.clear(); }},
      {"a synthetic notice inserted",
       [](Build& b) {
         auto notice = assistant_text("运行失败");
         notice.source = "run_error:PROVIDER_DOWN";
         b.history.insert(b.history.begin() + 2, notice);
       }},
  };
  return table;
}

TEST(RequestMessageMemo, BuildsWithTheMemoMatchBuildsWithout) {
  for (const std::uint64_t budget : {kWhole, std::uint64_t{1200}, std::uint64_t{1}}) {
    for (const auto& change : changes()) {
      const std::string label = change.name + " (budget " + std::to_string(budget) + ")";
      RequestMessageMemo memo;
      Build b{run_history(6), budget};
      expect_same(build_with(b, &memo), build_with(b, nullptr), label + ", before");
      change.apply(b);
      expect_same(build_with(b, &memo), build_with(b, nullptr), label + ", changed");
      expect_same(build_with(b, &memo), build_with(b, nullptr), label + ", changed again");
      b.history.push_back(assistant_calls({{"next", "bash"}}, "next turn"));
      b.history.push_back(tool_message("next", "next result"));
      expect_same(build_with(b, &memo), build_with(b, nullptr), label + ", next turn");
    }
  }
}

TEST(RequestMessageMemo, AGrowingRunMatchesAtEveryTurn) {
  // Old windows move, old results collapse and arguments compress as the run grows past its budget.
  RequestMessageMemo memo;
  for (int turns = 0; turns <= 24; ++turns) {
    Build b{run_history(turns), 2500};
    expect_same(build_with(b, &memo), build_with(b, nullptr), "turn " + std::to_string(turns));
  }
}

}  // namespace
}  // namespace hadrel::agent_core
