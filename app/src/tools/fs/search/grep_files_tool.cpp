#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include <hadrel_agent_core/sandbox/text_cut.hpp>
#include <hadrel_lib/tools/fs/file_tool_common.hpp>
#include <hadrel_lib/tools/fs/file_tools.hpp>
#include <hadrel_lib/tools/fs/search/grep_search.hpp>
#include <hadrel_lib/tools/fs/search/search_output.hpp>
#include <hadrel_tools_core/arg_checks/tool_paths.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new into some
// ramps and then reports its matching operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::tools_fs {

namespace grep_files_tool_detail {

using tools_core::ToolOutput;
using tools_core::tool_output_error;
using tools_core::tool_output_text;

constexpr std::string_view kDialect = "RE2";

std::optional<std::uint64_t> non_negative(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object() || !arguments.contains(key)) return std::nullopt;
  const auto& v = arguments[key];
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

class GrepFilesTool final : public tools_core::AgentTool {
 public:
  std::optional<std::uint64_t> definition_version() const override { return 0; }  // a fixed definition
  tools_core::ToolDefinition definition() const override {
    tools_core::ToolDefinition def;
    def.name = "grep_files";
    def.description = fmt::format(
        "在工作区用 {} 正则搜索文件内容（尊重 .gitignore、跳过隐藏与二进制）。多个已知字段可用同一受限 path/glob 和正则一次查找。"
        "默认返回整行；只需匹配片段可用 outputMode=matches，保留文件和行号。搜代码请优先本工具，不要用 run_command 调用 "
        "grep/findstr。",
        kDialect);
    def.input_schema = {
        {"type", "object"},
        {"properties",
         {{"pattern", {{"type", "string"}, {"description", fmt::format("{} 正则", kDialect)}}},
          {"path", {{"type", "string"}, {"description", "搜索根，相对或绝对路径，默认工作目录"}}},
          {"glob", {{"type", "string"}, {"description", "仅包含匹配该 glob 的文件，如 *.rs"}}},
          {"caseInsensitive", {{"type", "boolean"}, {"description", "忽略大小写"}}},
          {"contextLines",
           {{"type", "integer"}, {"minimum", 0}, {"maximum", 5}, {"description", "匹配行前后上下文行数，默认 0"}}},
          {"outputMode",
           {{"type", "string"},
            {"enum", {"content", "matches", "files", "count"}},
            {"description",
             "content=整行；matches=带位置的非空匹配片段，正则需覆盖值（如 CHECK=\\S+），只匹配标签只会返回标签；files=仅路径；"
             "count=每文件的匹配行数"}}},
          {"maxResults",
           {{"type", "integer"}, {"minimum", 1}, {"maximum", 500}, {"description", "最多返回条数，默认 100，上限 500"}}}}},
        {"required", {"pattern"}}};
    def.read_only = true;
    def.destructive = false;
    def.idempotent = true;
    return def;
  }

  boost::asio::awaitable<ToolOutput> execute(nlohmann::json arguments, const tools_core::ToolContext& context) const override {
    const bool object = arguments.is_object();
    if (!object || !arguments.contains("pattern") || !arguments["pattern"].is_string() ||
        arguments["pattern"].get_ref<const std::string&>().empty()) {
      co_return tool_output_error("缺少必填参数 `pattern`");
    }
    std::optional<CompiledGlob> glob;
    if (arguments.contains("glob") && arguments["glob"].is_string() && !arguments["glob"].get_ref<const std::string&>().empty()) {
      auto compiled = compile_glob(arguments["glob"].get<std::string>());
      if (!compiled) co_return tool_output_error(compiled.error());
      glob = std::move(*compiled);
    }
    const bool case_insensitive = arguments.contains("caseInsensitive") && arguments["caseInsensitive"].is_boolean() &&
                                  arguments["caseInsensitive"].get<bool>();
    auto pattern = compile_grep_pattern(arguments["pattern"].get<std::string>(), case_insensitive);
    if (!pattern) co_return tool_output_error(fmt::format("正则无效：{}", pattern.error()));
    std::string typed = ".";
    if (arguments.contains("path") && arguments["path"].is_string()) typed = arguments["path"].get<std::string>();
    auto resolved = tools_core::resolve_tool_path(context, typed, tools_core::ToolPathMode::read);
    if (!resolved) co_return tool_output_error(std::move(resolved.error()));
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) co_return tool_output_error(fmt::format("搜索路径不存在：{}", typed));

    GrepOutputMode mode = GrepOutputMode::content;
    if (arguments.contains("outputMode") && arguments["outputMode"].is_string()) {
      const auto& word = arguments["outputMode"].get_ref<const std::string&>();
      if (word == "matches") mode = GrepOutputMode::matches;
      if (word == "files") mode = GrepOutputMode::files;
      if (word == "count") mode = GrepOutputMode::count;
    }
    const std::uint64_t max_results = std::clamp<std::uint64_t>(non_negative(arguments, "maxResults").value_or(100), 1, 500);
    const auto context_lines = static_cast<std::uint32_t>(std::min<std::uint64_t>(non_negative(arguments, "contextLines").value_or(0), 5));
    if (mode == GrepOutputMode::matches && context_lines != 0) {
      ToolOutput out = tool_output_error("outputMode=matches 不支持非零 contextLines；需要上下文请用 content。");
      out.error_class = tools_core::ToolErrorClass::schema;
      co_return out;
    }

    GrepRequest request{*resolved, std::move(glob), std::move(*pattern), mode, max_results, context_lines};
    util::CancellationToken token = context.cancellation;
    using SearchResult = std::expected<GrepResult, std::string>;
    std::move_only_function<SearchResult()> job = [request = std::move(request), token] {
      return collect_grep_matches(request, token);
    };
    auto done = co_await run_blocking<SearchResult>(std::move(job));
    if (!done) co_return tool_output_error(fmt::format("搜索中断：{}", done.error()));
    if (!*done) co_return tool_output_error(done->error());
    const GrepResult& result = **done;

    std::string joined;
    for (const std::string& line : result.lines) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
    if (result.lines.empty()) joined = fmt::format("未找到匹配。已扫描 {} 个文件。", result.scanned);
    const bool per_match = mode == GrepOutputMode::content || mode == GrepOutputMode::matches;
    const std::uint64_t listed = per_match ? result.listed_matches : result.lines.size();
    const std::uint64_t total = per_match ? result.total_matches : result.files_with_matches;
    const std::uint64_t omitted = total > listed ? total - listed : 0;
    std::string shown = agent_core::cut_text_with_notice(joined, kReplyBudget, "\n…[输出过长，已截断 {n} 字节]");
    if (omitted > 0) {
      fmt::format_to(std::back_inserter(shown), "\n…[已截断：省略 {} {}；已扫描 {} 个文件]", omitted,
                     per_match ? "条匹配" : "个文件", result.scanned);
    }
    std::string text = spill_search_output(context, "grep", joined, shown);
    co_return tool_output_text(redact_for_model(context, text));
  }
};

}  // namespace grep_files_tool_detail

tools_core::ToolHandle make_grep_files_tool() { return std::make_shared<const grep_files_tool_detail::GrepFilesTool>(); }

}  // namespace hadrel::app::tools_fs
