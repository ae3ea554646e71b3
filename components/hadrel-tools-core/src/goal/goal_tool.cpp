#include <hadrel_tools_core/steering_tools.hpp>

#include <hadrel_db/connection.hpp>
#include <hadrel_repos/sessions_repo.hpp>
#include <hadrel_tools_core/types/argument_readers.hpp>
#include <hadrel_tools_core/types/blocking_task.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::tools_core {

// A named namespace: coroutine frames must not hold types of an unnamed one in unity builds.
namespace goal_tool_detail {

constexpr std::size_t kMinConditionChars = 5;

// The storage work of one call, on the blocking pool: its own connection, opened and dropped here.
ToolOutput run_goal_operation(const std::string& db_path, const std::string& session_id,
                              const std::string& operation, const std::string& condition) {
  auto conn = db::open_db_connection(db_path);
  if (!conn) return tool_output_error("打开数据库失败: " + conn.error().text());

  if (operation == "clear") {
    if (auto done = repos::set_session_goal(*conn, session_id, std::nullopt); !done) {
      return tool_output_error("清除目标失败: " + done.error().text());
    }
    return tool_output_text("已清除会话目标。");
  }
  if (operation == "set") {
    if (util::code_points(condition).size() < kMinConditionChars) {
      return tool_output_error("set 需要 condition（≥5 字、可验证的完成标准）");
    }
    if (auto done = repos::set_session_goal(*conn, session_id, condition); !done) {
      return tool_output_error("设置目标失败: " + done.error().text());
    }
    return tool_output_text("已设置会话目标：" + condition + "\n这是记账，不决定本轮是否结束，也没有独立 LLM 裁判。");
  }
  if (operation == "get") {
    auto goal = repos::get_session_goal(*conn, session_id);
    if (!goal) return tool_output_error("查询目标失败: " + goal.error().text());
    if (!*goal) return tool_output_text("当前没有会话目标。");
    return tool_output_text("当前会话目标：" + **goal);
  }
  return tool_output_error("未知操作 " + operation);
}

class SetGoalTool final : public AgentTool {
 public:
  std::optional<std::uint64_t> definition_version() const override { return 0; }  // a fixed definition
  ToolDefinition definition() const override {
    ToolDefinition def;
    def.name = "set_goal";
    def.description =
        "可选：记录本会话目标说明（记账，不决定 Turn 是否结束，也没有独立 LLM 裁判打回）。多步交付可用 set "
        "写下完成标准；简单问答不要调用。clear 清除。默认 harness 在办公空产物时 idle 再开一轮，不靠本工具挡结束。";
    def.input_schema = {
        {"type", "object"},
        {"properties",
         {{"operation",
           {{"type", "string"},
            {"enum", {"set", "clear", "get"}},
            {"description", "set=设置目标；clear=清除；get=查看当前目标"}}},
          {"condition",
           {{"type", "string"},
            {"description",
             "set 必填：目标的完成标准，写成可被证据验证的条件（如\"X 目录下所有 docx 已汇总进 summary.xlsx "
             "且包含金额列\"）"}}}}},
        {"required", {"operation"}},
    };
    def.read_only = true;
    def.destructive = false;
    def.idempotent = false;
    return def;
  }

  boost::asio::awaitable<ToolOutput> execute(nlohmann::json arguments, const ToolContext& context) const override {
    // The operation is compared exactly as the model wrote it; the condition is trimmed.
    std::string operation(string_argument(arguments, "operation"));
    std::string condition = trimmed_string_argument(arguments, "condition");
    // Built before the co_await: a lambda temporary inside a co_await expression is destroyed twice by this compiler.
    BlockingToolJob job = [operation = std::move(operation), condition = std::move(condition),
                           session = context.session_id, db_path = context.main_db_path] {
      return run_goal_operation(db_path, session, operation, condition);
    };
    auto result = co_await run_blocking_tool_job(std::move(job));
    if (!result) co_return tool_output_error("目标操作任务失败: " + result.error());
    co_return std::move(*result);
  }
};

}  // namespace goal_tool_detail

ToolHandle make_set_goal_tool() { return std::make_shared<const goal_tool_detail::SetGoalTool>(); }

}  // namespace hadrel::tools_core
