#include <hadrel_tools_core/steering_tools.hpp>

#include <hadrel_tools_core/types/argument_readers.hpp>

namespace hadrel::tools_core {

// A named namespace: coroutine frames must not hold types of an unnamed one in unity builds.
namespace finish_tool_detail {

class FinishTool final : public AgentTool {
 public:
  std::optional<std::uint64_t> definition_version() const override { return 0; }  // a fixed definition
  ToolDefinition definition() const override {
    ToolDefinition def;
    def.name = "finish";
    def.description =
        "可选收尾摘要。由你判断何时结束当前任务或询问用户；有可见答复时也可以直接结束。与其他工具一起调用时，运行时返回"
        "本批工具结果供你继续判断。finish 不等于外部已交付。";
    def.input_schema = {
        {"type", "object"},
        {"properties",
         {{"summary", {{"type", "string"}, {"description", "一句话告诉用户你为他/她做了什么"}}},
          {"residualRisk",
           {{"type", "string"},
            {"description", "可选：仍存在的风险、未覆盖路径、需人工复核的点（无则写「无」）"}}},
          {"unverified",
           {{"type", "string"}, {"description", "可选：本任务声称但未实际执行/无法机检的验证（如未跑 e2e、未看 UI）"}}}}},
        {"required", {"summary"}},
    };
    def.read_only = true;
    def.destructive = false;
    def.idempotent = false;
    return def;
  }

  boost::asio::awaitable<ToolOutput> execute(nlohmann::json arguments, const ToolContext&) const override {
    const std::string summary = trimmed_string_argument(arguments, "summary");
    if (summary.empty()) co_return tool_output_error("finish 需要非空 summary；请先概括已经实际完成的工作");
    std::string report = "任务完成：" + summary;
    if (const std::string risk = trimmed_string_argument(arguments, "residualRisk"); !risk.empty()) {
      report += "\n[残余风险] " + risk;
    }
    if (const std::string unverified = trimmed_string_argument(arguments, "unverified"); !unverified.empty()) {
      report += "\n[未验证] " + unverified;
    }
    co_return tool_output_text(std::string(kFinishMarker) + " " + report);
  }
};

}  // namespace finish_tool_detail

ToolHandle make_finish_tool() { return std::make_shared<const finish_tool_detail::FinishTool>(); }

}  // namespace hadrel::tools_core
