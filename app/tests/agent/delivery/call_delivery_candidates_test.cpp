#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <hadrel_lib/agent/delivery/call_delivery_candidates.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>

#include "delivery_fixture.hpp"

namespace hadrel::app::agent_delivery::delivery_test {
namespace {

TEST(CreationScripts, TheScriptNamedByTheCommandGivesItsKind) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"python3 skills/office-pptx/scripts/create_pptx.py --spec work/deck.json", "pptx"},
      {"python create_docx.py", "docx"},
      {"cd work && \"C:\\skills\\create_xlsx.py\" --out outputs/a.xlsx", "xlsx"},
      {"python create_xlsx.py; python create_docx.py", "xlsx"},
      {"python mycreate_pptx.py", std::nullopt},
      {"cat create_docx.py.bak", std::nullopt},
      {"ls outputs", std::nullopt},
  };
  for (const auto& [command, kind] : cases) EXPECT_EQ(creation_script_kind_of(command), kind) << command;
}

TEST(CallCandidates, WhatEachToolAnnouncesBeforeItRuns) {
  const auto skill_kind = [](std::string_view skill) -> std::optional<std::string> {
    if (skill == "office-docx") return "docx";
    return std::nullopt;
  };
  struct Case {
    std::string tool;
    std::string arguments;
    std::vector<std::string> paths;
    std::vector<std::string> kinds;
    bool outputs_only = false;
  };
  const std::vector<Case> cases = {
      {"write_file", R"({"path":"outputs/a.md","content":"x"})", {"outputs/a.md"}, {}, true},
      {"write_file", R"({"path":"notes/b.md","content":"x","artifactPurpose":"deliverable"})", {"notes/b.md"}, {}, false},
      // The purpose is compared exactly: a capital letter is no deliverable.
      {"write_file", R"({"path":"notes/c.md","artifactPurpose":"Deliverable"})", {"notes/c.md"}, {}, true},
      {"write_file", R"({"content":"x"})", {}, {}, false},
      {"file_convert", R"({"input":"work/report.md","to":"pdf","output":"outputs/final.pdf"})", {"outputs/final.pdf"}, {}},
      {"file_convert", R"({"input":"work/report.md","to":".DOCX"})", {"outputs/report.docx"}, {}},
      {"file_convert", R"({"input":"work/deck.pptx","to":"png"})", {}, {}},
      {"file_convert", R"({"input":"work/deck.pptx","to":"jpg","output":"outputs/pages"})", {}, {}},
      {"file_convert", R"({"input":"work/deck.pptx"})", {}, {}},
      {"run_command", R"({"command":"python create_pptx.py --out outputs/deck.pptx"})", {}, {"pptx"}},
      {"run_command", R"({"command":"ls"})", {}, {}},
      {"use_skill", R"({"name":"office-docx"})", {}, {"docx"}},
      {"use_skill", R"({"name":"web-research"})", {}, {}},
      {"read_file", R"({"path":"outputs/a.md"})", {}, {}},
  };
  for (const auto& c : cases) {
    const auto got = call_delivery_candidates(c.tool, c.arguments, nlohmann::json::parse(c.arguments), skill_kind);
    EXPECT_EQ(got.paths, c.paths) << c.tool << " " << c.arguments;
    EXPECT_EQ(got.office_kinds, c.kinds) << c.tool << " " << c.arguments;
    if (!c.paths.empty()) {
      EXPECT_EQ(got.outputs_only, c.outputs_only) << c.arguments;
    }
  }
  // Without a skill catalogue no skill is known to be a creation script.
  EXPECT_TRUE(call_delivery_candidates("use_skill", R"({"name":"office-docx"})", {{"name", "office-docx"}}, nullptr)
                  .office_kinds.empty());
}

class CallDeliveryCandidates : public DeliveryTaskFixture {
 protected:
  void SetUp() override {
    DeliveryTaskFixture::SetUp();
    std::filesystem::create_directories(dir_ / "outside");
  }
  void call(const std::string& tool, const std::string& arguments) {
    register_call_candidates(task_, tool, arguments, nlohmann::json::parse(arguments));
  }
  std::string in_workspace(const std::string& relative) const { return (workspace() / relative).string(); }
};

TEST_F(CallDeliveryCandidates, PathsInsideTheWorkspaceAreTakenOthersRefused) {
  std::filesystem::create_directory_symlink(dir_ / "outside", workspace() / "outputs" / "linked");
  // A dangling link too: writing through it would create the file outside.
  std::filesystem::create_symlink(dir_ / "outside" / "x.docx", workspace() / "outputs" / "alias.docx");
  const auto inside = workspace_delivery_path(task_.base_context, "outputs/a.docx");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->absolute, in_workspace("outputs/a.docx"));
  EXPECT_EQ(inside->relative, std::filesystem::path("outputs/a.docx"));
  EXPECT_TRUE(workspace_delivery_path(task_.base_context, in_workspace("outputs/new/b.pdf")));
  for (const std::string& refused : std::vector<std::string>{"../outside/x.docx", (dir_ / "outside" / "x.docx").string(), "outputs/linked/x.docx",
                                    "outputs/alias.docx", "outputs/../../outside/x.docx", "."}) {
    EXPECT_FALSE(workspace_delivery_path(task_.base_context, refused)) << refused;
  }
}

TEST_F(CallDeliveryCandidates, CallsRegisterTheirCandidatesWithTheRun) {
  call("write_file", R"({"path":"outputs/report.md","content":"x"})");
  call("write_file", R"({"path":"notes/scratch.md","content":"x"})");
  call("write_file", R"({"path":"notes/brief.md","content":"x","artifactPurpose":"deliverable"})");
  call("write_file", R"({"path":"../outside/leak.md","artifactPurpose":"deliverable"})");
  call("file_convert", R"({"input":"notes/brief.md","to":"pdf"})");
  call("run_command", R"({"command":"python3 create_xlsx.py"})");
  call("run_command", R"({"command":"python3 create_xlsx.py --again"})");
  state_->creation_script_kind = [](std::string_view skill) -> std::optional<std::string> {
    return skill == "office-pptx" ? std::optional<std::string>("pptx") : std::nullopt;
  };
  call("use_skill", R"({"name":"office-pptx"})");
  EXPECT_EQ(state_->candidate_paths.paths(),
            (std::vector<std::string>{in_workspace("outputs/report.md"), in_workspace("notes/brief.md"),
                                      in_workspace("outputs/brief.pdf")}));
  EXPECT_EQ(state_->office_kinds.paths(), (std::vector<std::string>{"xlsx", "pptx"}));
}

TEST_F(CallDeliveryCandidates, ARunWithoutADeliveryTrackerRegistersNothing) {
  task_.delivery.reset();
  call("write_file", R"({"path":"outputs/report.md","content":"x"})");
  EXPECT_TRUE(state_->candidate_paths.paths().empty());
}

}  // namespace
}  // namespace hadrel::app::agent_delivery::delivery_test
