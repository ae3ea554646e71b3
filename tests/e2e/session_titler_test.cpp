// A new session gets its automatic title from the background titler after
// its first run, through the real core and the loopback fake provider.
#include <hadrel_db/connection.hpp>

#include <thread>

#include <fake_llm_server.hpp>
#include <fake_llm_wires.hpp>

#include "agent_run_driver.hpp"

namespace tolvane::e2e {
namespace {

namespace fake_llm = tolvane::testing::fake_llm;
using fake_llm::Wire;
using nlohmann::json;

class SessionTitler : public AgentRunTest {
 protected:
  void SetUp() override { start(); }

  std::string session_column(const std::string& session, const std::string& column) {
    auto conn = hadrel::db::open_db_connection(data_dir_.path() + "/db/hadrel.sqlite");
    if (!conn) return "";
    auto row = conn->query_row("SELECT " + column + " FROM sessions WHERE id = '" + session + "'");
    return row && *row ? (**row).get_string(0).value_or("") : "";
  }

  fake_llm::FakeLlmServer server_;
};

TEST_F(SessionTitler, TheFirstRunNamesTheSession) {
  // The run's answer holds its last chunk until the title is stored, so the
  // shell hears `session_renamed` while the run is still live; the titler's
  // request gets the second reply.
  std::string session;
  auto run_reply = fake_llm::wire_text_reply(Wire::chat, {"好的"});
  const std::size_t last = run_reply.chunks.size() - 1;
  run_reply.before_chunk_write = [this, &session, last](std::size_t i) {
    if (i != last) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (session_column(session, "auto_title_status") != "completed" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  server_.script(fake_llm::wire_path(Wire::chat),
                 {run_reply, fake_llm::wire_text_reply(Wire::chat, {"「整理周报」"})});
  save_default_provider(server_.url(fake_llm::wire_base(Wire::chat)), fake_llm::wire_style(Wire::chat));
  // A work session created by the product command waits for its automatic title.
  const auto created = result_of("command.invoke", {{"command", "create_session"}, {"args", json::object()}});
  session = created.value("id", created.value("session", json::object()).value("id", ""));
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(session_column(session, "auto_title_status"), "pending");

  json context{{"sessionId", session}, {"runId", "title-1"},
               {"modelSelection", {{"providerId", "fake"}, {"modelId", "fake-model"}}}};
  ASSERT_EQ(start_run("帮我整理本周的工作周报", context)["result"], json({{"runId", "title-1"}}));
  auto renamed = wait_for_event("title-1", {"session_renamed"});
  ASSERT_TRUE(renamed) << session_column(session, "auto_title_status") << " " << session_column(session, "title") << core_->stderr_text();
  const auto& payload = (*renamed)["params"]["payload"];
  EXPECT_EQ(payload["title"], "整理周报");
  EXPECT_EQ(payload["sessionId"], session);
  EXPECT_EQ(session_column(session, "title"), "整理周报");
  EXPECT_EQ(session_column(session, "auto_title_status"), "completed");

  // The titler's request: its prompt, the first question and the token cap.
  std::optional<json> titler;
  for (const auto& r : server_.requests()) {
    auto body = r.json_body();
    if (body.is_object() && body.dump().find("会话命名助手") != std::string::npos) titler = body;
  }
  ASSERT_TRUE(titler);
  EXPECT_EQ((*titler)["messages"][1]["content"], "用户首问：\n帮我整理本周的工作周报");
  EXPECT_EQ((*titler)["max_tokens"], 64);
  EXPECT_FALSE(titler->contains("reasoning"));

  // A second run of the same session leaves the title alone.
  context["runId"] = "title-2";
  ASSERT_EQ(start_run("再改一下", context)["result"], json({{"runId", "title-2"}}));
  collect_until_done("title-2");
  EXPECT_EQ(session_column(session, "title"), "整理周报");
}

}  // namespace
}  // namespace tolvane::e2e
