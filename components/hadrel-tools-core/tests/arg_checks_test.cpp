#include <hadrel_tools_core/arg_checks/im_channel_request.hpp>
#include <hadrel_tools_core/arg_checks/residual_risk.hpp>
#include <hadrel_tools_core/arg_checks/text_checks.hpp>
#include <hadrel_tools_core/arg_checks/tool_failure_class.hpp>
#include <hadrel_tools_core/arg_checks/vision_budget.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace hadrel::tools_core {
namespace {

using A = ImChannelAction;

ImChannelRequest im(A action) {
  ImChannelRequest request;
  request.action = action;
  return request;
}

TEST(ImChannelRequestCheck, ContractTable) {
  struct Case {
    std::string_view label;
    ImChannelRequest request;
    std::optional<std::string_view> code;
  };
  std::vector<Case> cases;
  const auto add = [&](std::string_view label, ImChannelRequest r, std::optional<std::string_view> code) {
    cases.push_back({label, std::move(r), code});
  };
  add("list alone", im(A::list), std::nullopt);
  {
    auto r = im(A::list);
    r.operation_id = "op";
    add("list with operation", r, "IM_UNEXPECTED_SELECTOR");
  }
  add("inspect without target", im(A::inspect), "IM_TARGET_REQUIRED");
  {
    auto r = im(A::inspect);
    r.account_id = "acc";
    add("inspect an account", r, std::nullopt);
  }
  for (const std::string& bad : {std::string(" acc"), std::string(""), std::string(257, 'a')}) {
    auto r = im(A::list);
    r.account_id = bad;
    r.operation_id = "op";  // a selector fault too: the id is checked first
    add("bad account id", r, "IM_INVALID_ID");
  }
  {
    auto r = im(A::list);
    r.account_id = std::string(256, 'a');
    add("256-byte id", r, std::nullopt);
  }
  for (const char* connector : {"teams", "msteams", "telegram"}) {
    auto r = im(A::install);
    r.connector_id = connector;
    add("install supported", r, std::nullopt);
  }
  {
    auto r = im(A::install);
    r.connector_id = "Telegram";
    add("install unknown", r, "IM_UNSUPPORTED_CONNECTOR");
  }
  {
    auto r = im(A::install);
    r.connector_id = "slack";
    r.account_id = "acc";
    add("install with account", r, "IM_UNEXPECTED_SELECTOR");
  }
  {
    auto r = im(A::begin_auth);
    r.connector_id = "slack";
    r.config = ImChannelConfigPatch{};
    add("config outside configure", r, "IM_CONFIG_NOT_ALLOWED");
  }
  {
    auto r = im(A::start);
    r.account_id = "  ";
    add("blank target", r, "IM_INVALID_ID");
  }
  add("stop without account", im(A::stop), "IM_TARGET_REQUIRED");
  {
    auto r = im(A::auth_status);
    r.operation_id = "op";
    add("auth status", r, std::nullopt);
  }
  {
    auto r = im(A::cancel_auth);
    r.operation_id = "op";
    r.expected_updated_at = 3;
    add("cancel with revision", r, "IM_UNEXPECTED_SELECTOR");
  }
  {
    auto r = im(A::configure);
    r.account_id = "acc";
    add("configure without config", r, "IM_CONFIG_REQUIRED");
    r.config = ImChannelConfigPatch{};
    add("configure empty config", r, "IM_EMPTY_CONFIG");
    r.config->display_name = "名字";
    add("configure without revision", r, "IM_REVISION_REQUIRED");
    r.expected_updated_at = -5;
    add("configure complete", r, std::nullopt);
    std::string eighty;
    for (int i = 0; i < 80; ++i) eighty += "名";
    r.config->display_name = eighty;
    add("80 characters", r, std::nullopt);
    r.config->display_name = eighty + "名";
    add("81 characters", r, "IM_INVALID_DISPLAY_NAME");
    r.config->display_name = "   ";
    add("blank name", r, "IM_INVALID_DISPLAY_NAME");
    r.config->display_name.reset();
    r.config->media_enabled = false;
    add("switch only", r, std::nullopt);
    r.connector_id = "slack";
    add("configure with connector", r, "IM_UNEXPECTED_SELECTOR");
  }
  for (const Case& c : cases) EXPECT_EQ(check_im_channel_request(c.request, true), c.code) << c.label;

  auto install = im(A::install);
  install.connector_id = "telegram";
  EXPECT_EQ(check_im_channel_request(install, false), "IM_UNSUPPORTED_CONNECTOR");
  EXPECT_EQ(im_channel_action_word(A::cancel_auth), "cancel_auth");
  EXPECT_FALSE(is_invalid_display_name(std::nullopt));
}

TEST(TextChecks, WikiIdentifierAndLevelTables) {
  for (const std::string_view yes : {"./wiki/a.md", "WIKI", "wiki", " wiki\\x.md ", "././Wiki/b"}) {
    EXPECT_TRUE(is_local_wiki_path(yes)) << yes;
  }
  for (const std::string_view no : {"wikis/a.md", "/wiki/a.md", "//wiki", "C:/wiki", "", "  "}) {
    EXPECT_FALSE(is_local_wiki_path(no)) << no;
  }
  EXPECT_FALSE(has_non_identifier_char("run_01-a"));
  EXPECT_FALSE(has_non_identifier_char(""));
  EXPECT_TRUE(has_non_identifier_char("run 01"));
  EXPECT_TRUE(has_non_identifier_char("运行"));
  for (const std::string_view main : {"", " l2 ", "L1", "  "}) EXPECT_FALSE(is_outside_main_levels(main)) << main;
  for (const std::string_view other : {"L3", "L12", "high"}) EXPECT_TRUE(is_outside_main_levels(other)) << other;
}

TEST(VisionBudget, ThreeSlotsPerRunThenTheLimitText) {
  VisionPreunderstandingCounter counter{0};
  EXPECT_EQ(take_vision_preunderstanding_slot(counter), 1u);
  EXPECT_EQ(take_vision_preunderstanding_slot(counter), 2u);
  EXPECT_EQ(take_vision_preunderstanding_slot(counter), 3u);
  auto fourth = take_vision_preunderstanding_slot(counter);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error(), "视觉预理解已达本 run 上限（3 次）。抽字用 ocr，或换支持 vision 的模型。");
  EXPECT_EQ(counter.load(), 3u);
}

TEST(VisionBudget, ConcurrentStepsNeverExceedTheLimit) {
  VisionPreunderstandingCounter counter{0};
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (take_vision_preunderstanding_slot(counter)) ++granted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 3);
}

TEST(ResidualRisk, PlaceholderTable) {
  for (const std::string_view yes :
       {"", "None", "  N/A  ", "无风险", "—", "无。", "no residual", "see system items", "见下方系统条目（两条）"}) {
    EXPECT_TRUE(is_placeholder_risk_text(yes)) << yes;
  }
  for (const std::string_view no : {"no risks", "low", "see sys", "见下方"}) {
    EXPECT_FALSE(is_placeholder_risk_text(no)) << no;
  }
}

TEST(ResidualRisk, SectionJoinsRealItemsAndCutsAt400Characters) {
  EXPECT_EQ(residual_risk_section({"none", std::nullopt, {" ", ""}}), "");
  EXPECT_EQ(residual_risk_section({"none", " 未跑 e2e ", {"", " 未联网核验 "}}), "\n\n【残余风险】未跑 e2e；未联网核验");

  std::string long_item;
  for (int i = 0; i < 410; ++i) long_item += "险";
  const std::string section = residual_risk_section({std::nullopt, std::nullopt, {long_item}});
  std::string expected = "\n\n【残余风险】";
  for (int i = 0; i < 400; ++i) expected += "险";
  EXPECT_EQ(section, expected + "…");
}

TEST(ToolFailureClass, ProjectionCarriesTheClassText) {
  ToolOutput output = tool_output_error("bad");
  output.extra_text = "more";
  output.error_class = ToolErrorClass::schema;
  EXPECT_EQ(tool_failure_class_text(output), (ToolFailureFacts{"bad", "more", true, "schema"}));
  EXPECT_EQ(tool_failure_class_text(tool_output_text("ok")), (ToolFailureFacts{"ok", std::nullopt, false, ""}));
}

}  // namespace
}  // namespace hadrel::tools_core
