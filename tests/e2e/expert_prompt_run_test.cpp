// A run that names an installed expert: the request carries the expert's
// prompt, read from its folder under the data directory.
#include <fstream>

#include <fake_llm_server.hpp>
#include <fake_llm_wires.hpp>

#include "agent_run_driver.hpp"

namespace tolvane::e2e {
namespace {

namespace fake_llm = tolvane::testing::fake_llm;
using fake_llm::Wire;
using nlohmann::json;

class ExpertPromptRuns : public AgentRunTest {
 protected:
  void write_expert(const std::string& folder, const std::string& prompt, const std::string& meta) {
    const auto dir = std::filesystem::path(data_dir_.path()) / "experts" / folder;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "PROMPT.md") << prompt;
    std::ofstream(dir / "meta.json") << meta;
  }

  fake_llm::FakeLlmServer server_;
};

TEST_F(ExpertPromptRuns, TheRequestCarriesTheNamedExpertsPrompt) {
  start();
  write_expert("writer", "Use short sentences. expert-marker-7", R"({"name":"Writer Pro"})");
  const std::string session = create_session();
  ASSERT_FALSE(session.empty());
  server_.script(fake_llm::wire_path(Wire::chat), {fake_llm::wire_text_reply(Wire::chat, {"done"})});
  save_default_provider(server_.url(fake_llm::wire_base(Wire::chat)), fake_llm::wire_style(Wire::chat));

  const std::string run_id = "expert-prompt-run";
  json context{{"sessionId", session},
               {"runId", run_id},
               {"runHints", {{"preferredSuites", {"writer"}}}},
               {"modelSelection", {{"providerId", "fake"}, {"modelId", "fake-model"}}}};
  ASSERT_TRUE(start_run("write a note", context).contains("result"));
  collect_until_done(run_id);

  std::vector<std::string> bodies;
  for (const auto& r : server_.requests()) {
    if (r.path == fake_llm::wire_path(Wire::chat)) bodies.push_back(r.body);
  }
  ASSERT_EQ(bodies.size(), 1U) << core_->stderr_text();
  EXPECT_NE(bodies[0].find("### Writer Pro（writer）"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find("expert-marker-7"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::e2e
