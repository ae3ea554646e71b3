#include <hadrel_tools_core/steering_tools.hpp>

#include <hadrel_tools_core/types/argument_readers.hpp>

namespace hadrel::tools_core {

// A named namespace: coroutine frames must not hold types of an unnamed one in unity builds.
namespace think_tool_detail {

class ThinkTool final : public AgentTool {
 public:
  std::optional<std::uint64_t> definition_version() const override { return 0; }  // a fixed definition
  ToolDefinition definition() const override {
    ToolDefinition def;
    def.name = "think";
    def.description =
        "记录一段你对当前局面的思考（≤500 字），用于复杂任务的中间整理。适用场景：\n"
        "1. 拿到一堆工具结果后需要梳理\"哪些有用 / 下一步做什么\"；\n"
        "2. 决定要不要修订 TODO，但还没想清细节；\n"
        "3. 卡住时强迫自己写出\"我现在的假设和验证方法\"。\n"
        "注意：think 不是答复用户，也不是 finish；用它思考后必须紧接着用其它工具或自然语言推进，不要 think 完就停。";
    def.input_schema = {
        {"type", "object"},
        {"properties",
         {{"thought", {{"type", "string"}, {"description", "当前思考内容，建议结构化：现状 / 选项 / 下一步"}}}}},
        {"required", {"thought"}},
    };
    def.read_only = true;
    def.destructive = false;
    def.idempotent = true;
    return def;
  }

  // The thought stays in the conversation as the call's arguments; nothing is stored.
  boost::asio::awaitable<ToolOutput> execute(nlohmann::json arguments, const ToolContext&) const override {
    if (trimmed_string_argument(arguments, "thought").empty()) {
      co_return tool_output_text("（think 被调用但内容为空，请补上你要思考的内容）");
    }
    co_return tool_output_text("（已记录思考，请基于此推进下一步——绝不允许 think 后空回合即停）");
  }
};

}  // namespace think_tool_detail

ToolHandle make_think_tool() { return std::make_shared<const think_tool_detail::ThinkTool>(); }

}  // namespace hadrel::tools_core
