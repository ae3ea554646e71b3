// A long agent run whose history outgrows its context window: the history is
// compacted before a request and the run goes on with the compacted history.
#include <fake_llm_server.hpp>
#include <fake_llm_wires.hpp>

#include "agent_run_driver.hpp"

namespace tolvane::e2e {
namespace {

namespace fake_llm = tolvane::testing::fake_llm;
using fake_llm::Wire;
using nlohmann::json;

class CompactionRuns : public AgentRunTest {
 protected:
  void SetUp() override {
    start();
    session_ = create_session();
    ASSERT_FALSE(session_.empty());
  }

  std::vector<std::string> requests_on(Wire wire) const {
    std::vector<std::string> bodies;
    for (const auto& r : server_.requests()) {
      if (r.path == fake_llm::wire_path(wire)) bodies.push_back(r.body);
    }
    return bodies;
  }

  fake_llm::FakeLlmServer server_;
  std::string session_;
};

// A thought long enough to fill the small window, its marker well past the digest's snippet.
std::string long_thought(int step) {
  return std::string(600, 'a' + static_cast<char>(step % 26)) + " marker-step-" + std::to_string(step);
}

TEST_F(CompactionRuns, ALongRunIsCompactedAndContinuesWithTheCompactedHistory) {
  constexpr int kThinks = 9;
  std::vector<fake_llm::FakeReply> replies;
  for (int step = 1; step <= kThinks; ++step) {
    replies.push_back(fake_llm::wire_tool_call_reply(Wire::chat, "call_" + std::to_string(step), "think",
                                                     {{"thought", long_thought(step)}}));
  }
  replies.push_back(fake_llm::wire_text_reply(Wire::chat, {"all compacted and done"}));
  server_.script(fake_llm::wire_path(Wire::chat), replies);
  save_default_provider(server_.url(fake_llm::wire_base(Wire::chat)), fake_llm::wire_style(Wire::chat));

  const std::string run_id = "compaction-long-run";
  json context{{"sessionId", session_},
               {"runId", run_id},
               {"contextWindow", 2000},
               {"modelSelection", {{"providerId", "fake"}, {"modelId", "fake-model"}}}};
  ASSERT_TRUE(start_run("think it through step by step", context).contains("result"));
  const auto events = collect_until_done(run_id);

  std::vector<json> compacts;
  for (const auto& e : events) {
    if (agent_event_type(e) == "context_compact") compacts.push_back(e["params"]["payload"]);
  }
  ASSERT_FALSE(compacts.empty()) << core_->stderr_text();
  auto finished = std::find_if(compacts.begin(), compacts.end(),
                               [](const json& p) { return p.value("status", "") == "finished"; });
  ASSERT_NE(finished, compacts.end()) << json(compacts).dump();
  EXPECT_EQ(finished->value("kind", ""), "heuristic");
  EXPECT_EQ(finished->value("sessionId", ""), session_);
  EXPECT_GT(finished->value("messagesCompacted", 0), 0);
  EXPECT_GT(finished->value("tokensBefore", 0), finished->value("tokensAfter", 0));
  const auto started = std::find_if(compacts.begin(), compacts.end(), [&](const json& p) {
    return p.value("status", "") == "started" && p.value("compactId", "") == finished->value("compactId", "");
  });
  EXPECT_NE(started, compacts.end());
  for (const auto& e : events) EXPECT_NE(agent_event_type(e), "error") << e.dump();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["params"]["payload"].value("content", ""), "all compacted and done");

  // Every reply was asked for; the first request that carries the compact
  // view no longer carries the first thought, which the request before it did.
  const auto bodies = requests_on(Wire::chat);
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kThinks + 1));
  std::size_t first_compacted = bodies.size();
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (bodies[i].find("早期对话已确定性压缩") != std::string::npos) {
      first_compacted = i;
      break;
    }
  }
  ASSERT_LT(first_compacted, bodies.size());
  ASSERT_GT(first_compacted, 0U);
  EXPECT_NE(bodies[first_compacted - 1].find("marker-step-1\\\""), std::string::npos);
  EXPECT_EQ(bodies[first_compacted].find("marker-step-1\\\""), std::string::npos);
  // The user's request is still quoted in the compacted history.
  EXPECT_NE(bodies[first_compacted].find("用户原始要求与后续更正"), std::string::npos);
  // The newest thought of that request is still there in full, and every later request keeps the view.
  EXPECT_NE(bodies[first_compacted].find("marker-step-" + std::to_string(first_compacted)), std::string::npos);
  for (std::size_t i = first_compacted; i < bodies.size(); ++i) {
    EXPECT_NE(bodies[i].find("早期对话已确定性压缩"), std::string::npos) << i;
  }
  // The compaction left its view in the session's folder.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data_dir_.path()) / "memory" / "sessions" / session_ / "compact-view.json"));
}

}  // namespace
}  // namespace tolvane::e2e
