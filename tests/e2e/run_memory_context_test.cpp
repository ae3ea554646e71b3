// What a run knows of its user and session reaches the model: the legacy
// USER.md profile and MEMORY.md excerpt of the memory folder, and the
// session's own notes.
#include <filesystem>
#include <fstream>

#include <fake_llm_server.hpp>
#include <fake_llm_wires.hpp>

#include "agent_run_driver.hpp"

namespace tolvane::e2e {
namespace {

namespace fake_llm = tolvane::testing::fake_llm;
using fake_llm::Wire;
using nlohmann::json;

class RunMemoryContext : public AgentRunTest {
 protected:
  void SetUp() override {
    start();
    session_ = create_session();
    ASSERT_FALSE(session_.empty());
    save_default_provider(server_.url(fake_llm::wire_base(Wire::chat)), fake_llm::wire_style(Wire::chat));
  }

  void write(const std::filesystem::path& relative, const std::string& text) {
    const auto path = std::filesystem::path(data_dir_.path()) / "memory" / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  fake_llm::FakeLlmServer server_;
  std::string session_;
};

TEST_F(RunMemoryContext, UserProfileMemoryAndSessionNotesReachTheRequest) {
  write("USER.md", "The user prefers metric units.");
  write("MEMORY.md", "Project Falcon ships in May.");
  write(std::filesystem::path("sessions") / session_ / "notes.md", "Note: the draft lives in outputs/falcon.md");
  server_.script(fake_llm::wire_path(Wire::chat), {fake_llm::wire_text_reply(Wire::chat, {"ok"})});
  const json context{{"sessionId", session_},
                     {"runId", "mem-1"},
                     {"modelSelection", {{"providerId", "fake"}, {"modelId", "fake-model"}}}};
  ASSERT_TRUE(start_run("when does falcon ship", context).contains("result"));
  const auto events = collect_until_done("mem-1");
  for (const auto& e : events) {
    EXPECT_NE(e["params"]["payload"].value("type", ""), "error") << e.dump();
  }
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  const std::string body = json::parse(requests.back().body).dump();
  EXPECT_NE(body.find("The user prefers metric units."), std::string::npos) << body;
  EXPECT_NE(body.find("Project Falcon ships in May."), std::string::npos) << body;
  EXPECT_NE(body.find("Note: the draft lives in outputs/falcon.md"), std::string::npos) << body;
}

}  // namespace
}  // namespace tolvane::e2e
