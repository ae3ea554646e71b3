#include <hadrel_tools_core/steering_tools.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_repos/sessions.hpp>
#include <hadrel_util/ids.hpp>

#include "tool_test_support.hpp"

namespace hadrel::tools_core {
namespace {

namespace fs = std::filesystem;

class SteeringTools : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = tool_test_support::small_runtime(); }
  ToolOutput run(const ToolHandle& tool, nlohmann::json arguments) {
    return runtime_->block_on(tool->execute(std::move(arguments), context_));
  }

  std::unique_ptr<util::Runtime> runtime_;
  ToolContext context_;
};

TEST_F(SteeringTools, DefinitionsCarryTheirHintsAndSchemas) {
  struct Case {
    ToolHandle tool;
    std::string_view name;
    bool idempotent;
    nlohmann::json required;
  };
  const Case cases[] = {{make_finish_tool(), "finish", false, {"summary"}},
                        {make_think_tool(), "think", true, {"thought"}},
                        {make_set_goal_tool(), "set_goal", false, {"operation"}}};
  for (const Case& c : cases) {
    const ToolDefinition def = c.tool->definition();
    EXPECT_EQ(def.name, c.name);
    EXPECT_TRUE(def.read_only);
    EXPECT_FALSE(def.destructive);
    EXPECT_EQ(def.idempotent, c.idempotent);
    EXPECT_EQ(def.input_schema["type"], "object");
    EXPECT_EQ(def.input_schema["required"], c.required);
  }
  const ToolDefinition think = make_think_tool()->definition();
  EXPECT_EQ(think.description,
            "记录一段你对当前局面的思考（≤500 字），用于复杂任务的中间整理。适用场景：\n"
            "1. 拿到一堆工具结果后需要梳理\"哪些有用 / 下一步做什么\"；\n"
            "2. 决定要不要修订 TODO，但还没想清细节；\n"
            "3. 卡住时强迫自己写出\"我现在的假设和验证方法\"。\n"
            "注意：think 不是答复用户，也不是 finish；用它思考后必须紧接着用其它工具或自然语言推进，不要 think 完就停。");
  const ToolDefinition goal = make_set_goal_tool()->definition();
  EXPECT_EQ(goal.input_schema["properties"]["operation"]["enum"], nlohmann::json::array({"set", "clear", "get"}));
  EXPECT_EQ(goal.input_schema["properties"]["condition"]["description"],
            "set 必填：目标的完成标准，写成可被证据验证的条件（如\"X 目录下所有 docx 已汇总进 summary.xlsx "
            "且包含金额列\"）");
  EXPECT_EQ(make_finish_tool()->definition().input_schema["properties"]["residualRisk"]["description"],
            "可选：仍存在的风险、未覆盖路径、需人工复核的点（无则写「无」）");
}

TEST_F(SteeringTools, FinishReportsTheSummaryWithItsOptionalLines) {
  const ToolHandle finish = make_finish_tool();
  struct Case {
    nlohmann::json arguments;
    std::string text;
    bool is_error;
  };
  const std::string empty_error = "finish 需要非空 summary；请先概括已经实际完成的工作";
  const Case cases[] = {
      {{{"summary", "   "}}, empty_error, true},
      {nlohmann::json::object(), empty_error, true},
      {nlohmann::json::array(), empty_error, true},
      {{{"summary", 5}}, empty_error, true},
      {{{"summary", " 已导出报表 "}, {"residualRisk", "无"}}, "__finish__ 任务完成：已导出报表\n[残余风险] 无", false},
      {{{"summary", "完成"}, {"residualRisk", 3}, {"unverified", true}}, "__finish__ 任务完成：完成", false},
      {{{"summary", "完成"}, {"residualRisk", "  "}, {"unverified", " 未跑 e2e "}},
       "__finish__ 任务完成：完成\n[未验证] 未跑 e2e",
       false},
      {{{"summary", "完成"}, {"residualRisk", "网络"}, {"unverified", "UI"}},
       "__finish__ 任务完成：完成\n[残余风险] 网络\n[未验证] UI",
       false},
  };
  for (const Case& c : cases) {
    const ToolOutput output = run(finish, c.arguments);
    EXPECT_EQ(output.text, c.text) << c.arguments.dump();
    EXPECT_EQ(output.is_error, c.is_error);
    EXPECT_EQ(output.error_class.has_value(), c.is_error);
  }
}

TEST_F(SteeringTools, ThinkAnswersWithoutStoring) {
  const ToolHandle think = make_think_tool();
  const ToolOutput recorded = run(think, {{"thought", "现状 / 选项 / 下一步"}});
  EXPECT_EQ(recorded.text, "（已记录思考，请基于此推进下一步——绝不允许 think 后空回合即停）");
  EXPECT_FALSE(recorded.is_error);
  for (const nlohmann::json& empty : {nlohmann::json{{"thought", " \n "}}, nlohmann::json::object(),
                                      nlohmann::json{{"thought", nullptr}}}) {
    const ToolOutput output = run(think, empty);
    EXPECT_EQ(output.text, "（think 被调用但内容为空，请补上你要思考的内容）");
    EXPECT_FALSE(output.is_error);
  }
}

class SetGoalTool : public SteeringTools {
 protected:
  void SetUp() override {
    SteeringTools::SetUp();
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    dir_ = fs::path(base ? base : fs::temp_directory_path().string()) /
           ("set-goal-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    fs::create_directories(dir_);
    context_.main_db_path = (dir_ / "hadrel.sqlite").string();
    auto conn = db::migrate_main_store(context_.main_db_path);
    ASSERT_TRUE(conn) << conn.error().text();
    auto created = repos::create_session(*conn, "t", std::nullopt, "pending", "work");
    ASSERT_TRUE(created);
    context_.session_id = created->id;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ToolOutput goal(nlohmann::json arguments) { return run(make_set_goal_tool(), std::move(arguments)); }

  fs::path dir_;
};

TEST_F(SetGoalTool, SetGetAndClear) {
  EXPECT_EQ(goal({{"operation", "get"}}).text, "当前没有会话目标。");

  const ToolOutput set = goal({{"operation", "set"}, {"condition", "  所有 docx 已汇总  "}});
  EXPECT_FALSE(set.is_error);
  EXPECT_EQ(set.text, "已设置会话目标：所有 docx 已汇总\n这是记账，不决定本轮是否结束，也没有独立 LLM 裁判。");
  EXPECT_EQ(goal({{"operation", "get"}}).text, "当前会话目标：所有 docx 已汇总");

  const ToolOutput cleared = goal({{"operation", "clear"}, {"condition", "ignored"}});
  EXPECT_EQ(cleared.text, "已清除会话目标。");
  EXPECT_FALSE(cleared.is_error);
  EXPECT_EQ(goal({{"operation", "get"}}).text, "当前没有会话目标。");
}

TEST_F(SetGoalTool, ConditionNeedsFiveCharactersAfterTrimming) {
  const ToolOutput four = goal({{"operation", "set"}, {"condition", "  汇总完成  "}});
  EXPECT_TRUE(four.is_error);
  EXPECT_EQ(four.error_class, ToolErrorClass::execution);
  EXPECT_EQ(four.text, "set 需要 condition（≥5 字、可验证的完成标准）");
  EXPECT_TRUE(goal({{"operation", "set"}}).is_error);
  EXPECT_EQ(goal({{"operation", "get"}}).text, "当前没有会话目标。");

  const ToolOutput five = goal({{"operation", "set"}, {"condition", "汇总已完成"}});
  EXPECT_FALSE(five.is_error) << five.text;
}

TEST_F(SetGoalTool, OperationIsComparedExactly) {
  struct Case {
    nlohmann::json arguments;
    std::string text;
  };
  const Case cases[] = {
      {{{"operation", "SET"}, {"condition", "汇总已完成"}}, "未知操作 SET"},
      {{{"operation", " set"}, {"condition", "汇总已完成"}}, "未知操作  set"},
      {nlohmann::json::object(), "未知操作 "},
      {{{"operation", 1}}, "未知操作 "},
  };
  for (const Case& c : cases) {
    const ToolOutput output = goal(c.arguments);
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(output.text, c.text);
  }
}

TEST_F(SetGoalTool, UnknownSessionStillReportsSuccess) {
  context_.session_id = "no-such-session";
  EXPECT_FALSE(goal({{"operation", "set"}, {"condition", "汇总已完成"}}).is_error);
  EXPECT_EQ(goal({{"operation", "get"}}).text, "当前没有会话目标。");
}

TEST_F(SetGoalTool, StorageFailuresAreReportedWithTheirPrefix) {
  context_.main_db_path = (dir_ / "missing-dir" / "x.sqlite").string();
  const ToolOutput unopened = goal({{"operation", "get"}});
  EXPECT_TRUE(unopened.is_error);
  EXPECT_TRUE(unopened.text.starts_with("打开数据库失败: ")) << unopened.text;

  // A database without the sessions table: the statement itself fails.
  context_.main_db_path = (dir_ / "empty.sqlite").string();
  struct Case {
    std::string operation;
    std::string prefix;
  };
  for (const Case& c : {Case{"get", "查询目标失败: "}, Case{"clear", "清除目标失败: "}, Case{"set", "设置目标失败: "}}) {
    const ToolOutput output = goal({{"operation", c.operation}, {"condition", "汇总已完成"}});
    EXPECT_TRUE(output.is_error);
    EXPECT_TRUE(output.text.starts_with(c.prefix)) << output.text;
  }
}

}  // namespace
}  // namespace hadrel::tools_core
