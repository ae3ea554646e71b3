// A run whose scene context binds it to a knowledge library is checked before
// loop setup does any other work; this build has no knowledge workspace.
#include <fake_llm_server.hpp>
#include <fake_llm_wires.hpp>

#include "agent_run_driver.hpp"

namespace tolvane::e2e {
namespace {

namespace fake_llm = tolvane::testing::fake_llm;
using nlohmann::json;

class RunKnowledgeBinding : public AgentRunTest {
 protected:
  void SetUp() override { start_with_chat_provider(server_, session_); }

  // The message of the run's error event once the run is done.
  std::string failure_of(const std::string& run_id, const std::string& scene) {
    const json context{{"sessionId", session_},
                       {"runId", run_id},
                       {"sceneContext", scene},
                       {"modelSelection", {{"providerId", "fake"}, {"modelId", "fake-model"}}}};
    EXPECT_TRUE(start_run("look it up", context).contains("result"));
    for (const auto& e : collect_until_done(run_id)) {
      const auto& payload = e["params"]["payload"];
      if (payload.value("type", "") == "error") return payload.value("message", "");
    }
    return "";
  }

  fake_llm::FakeLlmServer server_;
  std::string session_;
};

TEST_F(RunKnowledgeBinding, BindingRefusalsEndTheRunBeforeAnyModelRequest) {
  EXPECT_EQ(failure_of("kw-scope", "knowledgeWorkspaceScope: {\"collectionId\":\"c1\"}"),
            "INVALID_ARGUMENT: strict scope requires explicit knowledgeWorkspaceProjectId");
  EXPECT_EQ(failure_of("kw-project", "knowledgeWorkspaceProjectId: p1"),
            "NOT_AVAILABLE_IN_BUILD: the knowledge workspace is not available in this build");
  EXPECT_EQ(failure_of("kw-revision", "mode: ask\nknowledgeWorkspacePolicyRevision: 3"),
            "SCOPE_DENIED: knowledge policy requires a bound library");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tolvane::e2e
