#include <hadrel_lib/agent/setup/first_turn.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace hadrel::app::agent_setup {
namespace {

TEST(FirstTurn, ForcedHardCompactionWords) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{"Yes", true}, {" TRUE ", true}, {"1", true}, {"on", true}, {"y", false},
                                         {"0", false}, {"", false}}) {
    ::setenv("HADREL_FORCE_HARD_COMPACTION", c.value, 1);
    EXPECT_EQ(forced_hard_compaction_enabled(), c.on) << c.value;
  }
  ::unsetenv("HADREL_FORCE_HARD_COMPACTION");
  EXPECT_FALSE(forced_hard_compaction_enabled());
}

TEST(FirstTurn, ScheduledRunTexts) {
  EXPECT_EQ(kUnattendedTaskText.size(), 306u);
  auto task = [](std::string id, std::string kind, std::optional<std::string> template_id) {
    repos::ScheduledTaskRecord t;
    t.id = std::move(id);
    t.schedule_kind = std::move(kind);
    if (template_id) {
      t.run_hints = repos::RunHints{};
      t.run_hints->workflow_template = repos::RunWorkflowTemplate{*template_id, "t", std::nullopt};
    }
    return std::optional<repos::ScheduledTaskRecord>(std::move(t));
  };
  struct Case {
    bool intl;
    std::optional<repos::ScheduledTaskRecord> task;
    std::vector<std::string> expected;
  };
  const std::string hint(kPeriodicScriptHint);
  const std::string unattended(kUnattendedTaskText);
  const std::vector<Case> cases = {
      {true, task("t1", "daily", std::nullopt), {hint}},
      {false, task("t1", "daily", std::nullopt), {unattended, hint}},
      {true, task("sys-dream-v2", "daily", std::nullopt), {}},
      {true, task("t2", "hourly", "channel-sync"), {}},
      {true, task("t3", "interval", "channel-connector-self-test"), {}},
      {true, task("t4", "once", std::nullopt), {}},
      {true, std::nullopt, {}},
      {false, std::nullopt, {unattended}},
  };
  for (const auto& c : cases) EXPECT_EQ(scheduled_run_instructions(c.intl, c.task), c.expected);
  EXPECT_EQ(plugin_mcp_diagnostic_line("acme", "MCP_START_FAILED", "boom"), "【插件 MCP 诊断】acme [MCP_START_FAILED] boom");
}

TEST(FirstTurn, ScenesAndPlanningMode) {
  ASSERT_TRUE(find_scene("ai_browser "));
  EXPECT_EQ(find_scene("ai_browser ")->profile, "ai-browser-work");
  EXPECT_TRUE(find_scene("ai_browser")->prompt.starts_with("【浏览器场景】"));
  EXPECT_EQ(find_scene("knowledge")->surface_label, "knowledge_scene");
  EXPECT_TRUE(find_scene("meeting")->prompt.starts_with("【会议场景】"));
  EXPECT_EQ(find_scene("settings")->profile, "qel-settings");
  EXPECT_EQ(find_scene("  "), nullptr);
  EXPECT_EQ(find_scene("unknown"), nullptr);

  EXPECT_EQ(planning_mode_byte("plan", true, "auto"), 2);
  EXPECT_EQ(planning_mode_byte("", true, "auto"), 3);
  EXPECT_EQ(planning_mode_byte("", false, "auto"), 1);
  EXPECT_EQ(planning_mode_byte("", false, "execute"), 0);
}

TEST(FirstTurn, AttachmentsAreClassified) {
  const auto dir = std::filesystem::temp_directory_path() / ("first-turn-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "photo.PNG") << "png";
  std::ofstream(dir / "empty.docx");
  std::ofstream(dir / "hash.pdf") << "0123456789abcdef0123456789abcdef";
  std::ofstream(dir / "link.url") << "[InternetShortcut]\nURL=file://" << (dir / "photo.PNG").string() << "\n";
  std::filesystem::create_symlink(dir / "photo.PNG", dir / "alias.png");
  auto attachment = [&](std::string name, std::string kind = "file") {
    repos::Attachment a;
    a.path = (dir / name).string();
    a.name = name;
    a.kind = std::move(kind);
    return a;
  };
  struct Case {
    std::vector<repos::Attachment> attachments;
    std::string label;
  };
  const std::vector<Case> cases = {
      {{attachment("link.url"), attachment("alias.png")}, "attachment:shortcut"},
      {{attachment("alias.png")}, "attachment:symlink"},
      {{attachment("empty.docx"), attachment("hash.pdf")}, "attachment:file"},
      {{attachment("photo.PNG")}, "attachment:image"},
      {{attachment("empty.docx", "IMAGE"), attachment("photo.PNG")}, "attachment:image"},
      {{attachment("missing.bin")}, "attachment:file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_intent_label(prepare_attachments("run-x", c.attachments, false, false)), c.label);
  }
  EXPECT_TRUE(prepare_attachments("run-x", cases[2].attachments, false, false).unreadable);
  EXPECT_FALSE(prepare_attachments("run-x", cases[3].attachments, false, false).unreadable);
  std::filesystem::remove_all(dir);
}

TEST(FirstTurn, SessionStartHooksRunOncePerSession) {
  EXPECT_TRUE(note_session_start("s-first"));
  EXPECT_FALSE(note_session_start("s-first"));
  for (std::size_t i = 0; i < kSessionStartMemory - 1; ++i) EXPECT_TRUE(note_session_start("other-" + std::to_string(i)));
  EXPECT_FALSE(note_session_start("s-first"));  // still among the last 512
  EXPECT_TRUE(note_session_start("one-more"));  // pushes s-first out
  EXPECT_TRUE(note_session_start("s-first"));

  SessionStartInput input{"s1", "/t", "/w", true, "m", 1};
  EXPECT_EQ(session_start_hook_input(input),
            (nlohmann::json{{"session_id", "s1"}, {"transcript_path", "/t"}, {"cwd", "/w"},
                            {"hook_event_name", "SessionStart"}, {"source", "startup"}, {"model", "m"},
                            {"permission_mode", "acceptEdits"}}));
  input.only_input_message = false;
  EXPECT_EQ(session_start_hook_input(input)["source"], "resume");
  EXPECT_EQ(permission_mode_word(0), "default");
  EXPECT_EQ(permission_mode_word(2), "plan");
  EXPECT_EQ(permission_mode_word(3), "dontAsk");
  EXPECT_EQ(permission_mode_word(9), "bypassPermissions");
}

}  // namespace
}  // namespace hadrel::app::agent_setup

#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_repos/messages_repo.hpp>

#include "run_setup_fixture.hpp"

namespace hadrel::app::agent_setup {
namespace {

class FirstTurnStoreTest : public run_setup_fixture::RunSetupStore {
 protected:
  void add(std::string id, std::optional<std::vector<repos::Attachment>> attachments = std::nullopt) {
    repos::MessageRecord m;
    m.id = std::move(id);
    m.session_id = session_;
    m.role = "user";
    m.content = "看看这个";
    m.attachments = std::move(attachments);
    m.created_at = ++clock_;
    ASSERT_TRUE(repos::insert_message_row(conn(), m));
  }
  std::int64_t clock_ = 0;
};

TEST_F(FirstTurnStoreTest, StartupThenResumeAndTheAttachmentIntent) {
  repos::Attachment image;
  image.path = (state_.paths.data_dir / "missing.png").string();
  image.name = "photo.png";
  image.kind = "image";
  add("in-1", std::vector<repos::Attachment>{image});
  auto run = params("run-ft");
  run->input_message_id = "in-1";
  run->entry = "meeting";
  auto first = prepare_first_turn(conn(), *run);
  ASSERT_TRUE(first.session_start_input);
  EXPECT_EQ((*first.session_start_input)["source"], "startup");
  EXPECT_EQ(first.attachment_intent, "attachment:image");
  EXPECT_EQ(first.scene_profile, "qel-meeting");
  ASSERT_EQ(first.instructions.size(), 1u);
  EXPECT_TRUE(first.instructions[0].starts_with("【会议场景】"));

  // The same session again: its start hooks already ran.
  EXPECT_FALSE(prepare_first_turn(conn(), *run).session_start_input);

  // Another session with earlier messages resumes.
  session_ = make_session();
  add("old");
  add("in-2");
  auto later = params("run-ft2");
  later->input_message_id = "in-2";
  auto second = prepare_first_turn(conn(), *later);
  ASSERT_TRUE(second.session_start_input);
  EXPECT_EQ((*second.session_start_input)["source"], "resume");
  EXPECT_FALSE(second.attachment_intent);
}

}  // namespace
}  // namespace hadrel::app::agent_setup
