// Max mode over stdio: with it switched on in the stored settings, a final
// answer is sampled once more as an independent variant, and a better variant
// replaces the streamed answer (`message_reset` "max_mode") and is what the
// session keeps.
#include <algorithm>

#include <hadrel_db/connection.hpp>

#include <fake_llm_server.hpp>
#include <fake_llm_wires.hpp>

#include "agent_run_driver.hpp"

namespace tolvane::e2e {
namespace {

namespace fake_llm = tolvane::testing::fake_llm;
using fake_llm::Wire;
using nlohmann::json;

class MaxModeRuns : public AgentRunTest {
 protected:
  void SetUp() override {
    start();
    session_ = create_session();
    ASSERT_FALSE(session_.empty());
  }

  void store_system_settings(const std::string& document) {
    auto conn = hadrel::db::open_db_connection(data_dir_.path() + "/db/hadrel.sqlite");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('system', '" + document + "')"));
  }

  std::vector<json> bodies_on(Wire wire) const {
    std::vector<json> bodies;
    for (const auto& r : server_.requests()) {
      if (r.path == fake_llm::wire_path(wire)) bodies.push_back(json::parse(r.body));
    }
    return bodies;
  }

  static std::vector<std::string> resets(const std::vector<json>& events) {
    std::vector<std::string> reasons;
    for (const auto& e : events) {
      if (agent_event_type(e) == "message_reset") reasons.push_back(e["params"]["payload"].value("reason", ""));
    }
    return reasons;
  }

  fake_llm::FakeLlmServer server_;
  std::string session_;
};

const std::string kMainAnswer = "The answer is plain text that runs on without any structure at all, long enough.";
const std::string kVariant = "## Answer\n- first point\n- second point\n- third point\nThe same answer, set out with structure.";

TEST_F(MaxModeRuns, ABetterVariantReplacesTheFinalAnswerOnEachWire) {
  ASSERT_GE(kMainAnswer.size(), 80u);
  store_system_settings(R"({"maxModeEnabled":true,"maxModeCandidates":2,"maxModeParallelism":1})");
  for (Wire wire : fake_llm::all_wires()) {
    SCOPED_TRACE(fake_llm::wire_style(wire));
    save_default_provider(server_.url(fake_llm::wire_base(wire)), fake_llm::wire_style(wire));
    server_.script(fake_llm::wire_path(wire), {fake_llm::wire_text_reply(wire, {kMainAnswer.substr(0, 20), kMainAnswer.substr(20)}),
                                               fake_llm::wire_text_reply(wire, {kVariant})});
    const std::string run_id = "max-mode-" + fake_llm::wire_style(wire);
    const json context{{"sessionId", session_},
                       {"runId", run_id},
                       {"modelSelection", {{"providerId", "fake"}, {"modelId", "fake-model"}}}};
    ASSERT_EQ(start_run("explain it", context)["result"], json({{"runId", run_id}}));
    const auto events = collect_until_done(run_id);
    expect_no_key_leak(events);
    EXPECT_EQ(resets(events), std::vector<std::string>{"max_mode"});

    const auto bodies = bodies_on(wire);
    ASSERT_EQ(bodies.size(), 2u);
    const std::string variant_request = bodies[1].dump();
    EXPECT_NE(variant_request.find("【独立作答变体 #1/2】"), std::string::npos) << variant_request;
    EXPECT_FALSE(bodies[1].contains("tools") && !bodies[1]["tools"].empty()) << variant_request;

    const auto messages = result_of("session.messages", {{"sessionId", session_}}).dump();
    EXPECT_NE(messages.find("The same answer, set out with structure."), std::string::npos) << messages;
    EXPECT_EQ(messages.find("runs on without any structure"), std::string::npos) << messages;
    const auto types = types_of(events);
    EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0);
  }
}

TEST_F(MaxModeRuns, SwitchedOffByDefault) {
  const Wire wire = Wire::chat;
  save_default_provider(server_.url(fake_llm::wire_base(wire)), fake_llm::wire_style(wire));
  server_.script(fake_llm::wire_path(wire), {fake_llm::wire_text_reply(wire, {kMainAnswer}),
                                             fake_llm::wire_text_reply(wire, {kVariant})});
  const std::string run_id = "max-mode-off";
  const json context{{"sessionId", session_}, {"runId", run_id},
                     {"modelSelection", {{"providerId", "fake"}, {"modelId", "fake-model"}}}};
  ASSERT_EQ(start_run("explain it", context)["result"], json({{"runId", run_id}}));
  const auto events = collect_until_done(run_id);
  EXPECT_TRUE(resets(events).empty());
  EXPECT_EQ(bodies_on(wire).size(), 1u);
}

}  // namespace
}  // namespace tolvane::e2e
