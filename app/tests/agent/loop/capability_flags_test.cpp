#include <hadrel_lib/agent/loop/capability_flags.hpp>
#include <hadrel_lib/agent/loop/sample_state.hpp>

#include <gtest/gtest.h>

namespace hadrel::app::agent_loop {
namespace {

TEST(CapabilityFlags, RunFlagsComeFromTheRunsSourceToolsAndEdition) {
  RunCapabilityInput input;
  auto flags = run_capability_flags(input);
  EXPECT_FALSE(flags.im || flags.computer_use || flags.automation_available);
  EXPECT_TRUE(flags.international);
  // The product policy offers ocr in both editions; nothing reported it unsupported.
  EXPECT_TRUE(flags.ocr.enabled && flags.ocr.image_input && flags.ocr.pdf_files);

  input.source = types::RunSource::channel;
  input.computer_use_flag = true;
  input.automation_tools = true;
  input.intl_edition = false;
  const std::map<std::string, std::string> unavailable = {{"ocr.pdf", "productParameterUnsupported"}};
  input.unavailable = &unavailable;
  flags = run_capability_flags(input);
  EXPECT_TRUE(flags.im && flags.computer_use && flags.automation_available);
  EXPECT_FALSE(flags.international);
  EXPECT_TRUE(flags.ocr.image_input);
  EXPECT_FALSE(flags.ocr.pdf_files);

  // Computer use needs its tool suite too.
  input.tool_suites = {"core", "office", "shell"};
  EXPECT_FALSE(run_capability_flags(input).computer_use);
  input.tool_suites.push_back("computer_use");
  EXPECT_TRUE(run_capability_flags(input).computer_use);
}

TEST(CapabilityFlags, OfficeAndReportGuidanceStickOnceAsked) {
  struct Case {
    std::string what;
    std::string request;
    repos::RunHints hints;
    bool office;
    bool report;
  };
  repos::RunHints office_hint;
  office_hint.office_short_path = true;
  repos::RunHints report_hint;
  report_hint.report_viz = true;
  repos::RunHints preferred;
  preferred.preferred_skills = {"office-xlsx", "hadrel-reporting"};
  const std::vector<Case> cases = {
      {"plain request", "整理一下这些数字", {}, false, false},
      {"office skill word", "请用 office-docx 写一份报告", {}, true, false},
      {"named skill", "/skill:pdf 合并这些文件", {}, true, false},
      {"research skill", "deep-research 一下市场", {}, false, true},
      {"office short path hint", "hi", office_hint, true, false},
      {"report hint", "hi", report_hint, false, true},
      {"preferred skills", "hi", preferred, true, true},
  };
  for (const auto& c : cases) {
    PromptShapingFlags flags;
    update_sticky_guidance(flags, c.request, c.hints);
    EXPECT_EQ(flags.office_sticky, c.office) << c.what;
    EXPECT_EQ(flags.report_viz_sticky, c.report) << c.what;
  }
  // A later plain turn keeps what an earlier one set.
  PromptShapingFlags flags;
  update_sticky_guidance(flags, "office-pptx 做个演示", std::nullopt);
  update_sticky_guidance(flags, "谢谢", std::nullopt);
  EXPECT_TRUE(flags.office_sticky);
}

TEST(CapabilityFlags, RequestFlagsFollowTheOfferedTools) {
  agent_context::CapabilityFlags run;
  run.im = true;
  PromptShapingFlags sticky;
  sticky.office_sticky = true;
  const std::vector<std::string> plain = {"read_file", "run_command"};
  auto flags = request_capability_flags(run, sticky, plain);
  EXPECT_TRUE(flags.im && flags.office);
  EXPECT_FALSE(flags.report_visualization || flags.web_tools || flags.delegation || flags.concise);
  const std::vector<std::string> more = {"read_file", "web_fetch", "delegate_tasks"};
  flags = request_capability_flags(run, sticky, more);
  EXPECT_TRUE(flags.web_tools && flags.delegation);
}

}  // namespace
}  // namespace hadrel::app::agent_loop
