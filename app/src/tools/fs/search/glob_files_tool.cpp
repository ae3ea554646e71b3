#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include <hadrel_agent_core/sandbox/text_cut.hpp>
#include <hadrel_lib/tools/fs/file_tool_common.hpp>
#include <hadrel_lib/tools/fs/file_tools.hpp>
#include <hadrel_lib/tools/fs/search/glob_pattern.hpp>
#include <hadrel_lib/tools/fs/search/ignore_walk.hpp>
#include <hadrel_lib/tools/fs/search/search_output.hpp>
#include <hadrel_tools_core/arg_checks/tool_paths.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new into some
// ramps and then reports its matching operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::tools_fs {

namespace glob_files_tool_detail {

namespace fs = std::filesystem;
using tools_core::ToolOutput;
using tools_core::tool_output_error;
using tools_core::tool_output_text;

struct GlobMatch {
  std::string full_path;
  std::string display;
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// Component by component, each compared as bytes.
bool path_less(const std::string& a, const std::string& b) {
  const fs::path pa(a), pb(b);
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

void stamp(GlobMatch& match, const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return;
  match.seconds = st.st_mtim.tv_sec;
  match.nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
}

using GlobResult = std::expected<std::vector<std::string>, std::string>;

GlobResult collect_glob_matches(const std::string& root, const CompiledGlob& glob, std::uint64_t max_results,
                                const util::CancellationToken& token) {
  std::vector<GlobMatch> matches;
  std::uint64_t scanned = 0;
  const fs::path root_path(root);
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ++scanned;
    if (glob_path_matches(glob, root_path, root_path)) {
      GlobMatch match{root, search_display_path(root_path.has_parent_path() ? root_path.parent_path() : root_path, root_path)};
      stamp(match, root.c_str());
      matches.push_back(std::move(match));
    }
  } else {
    WalkVisitor visit = [&](const WalkedFile& file) {
      ++scanned;
      const fs::path path{std::string(file.full_path)};
      if (!glob_path_matches(glob, root_path, path)) return true;
      GlobMatch match{std::string(file.full_path), search_display_path(root_path, path)};
      stamp(match, match.full_path.c_str());
      matches.push_back(std::move(match));
      return true;
    };
    if (walk_search_tree(root, token, visit) == WalkEnd::cancelled) return std::unexpected(std::string("搜索已取消"));
  }
  if (matches.empty()) return std::vector<std::string>{fmt::format("未找到匹配文件。已扫描 {} 个文件。", scanned)};
  std::stable_sort(matches.begin(), matches.end(), [](const GlobMatch& a, const GlobMatch& b) {
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    if (a.nanos != b.nanos) return a.nanos > b.nanos;
    return path_less(a.full_path, b.full_path);
  });
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < matches.size() && i < max_results; ++i) lines.push_back(std::move(matches[i].display));
  if (matches.size() > max_results) {
    lines.push_back(fmt::format("…[已截断：省略 {} 个文件；已扫描 {} 个文件]", matches.size() - max_results, scanned));
  }
  return lines;
}

class GlobFilesTool final : public tools_core::AgentTool {
 public:
  std::optional<std::uint64_t> definition_version() const override { return 0; }  // a fixed definition
  tools_core::ToolDefinition definition() const override {
    tools_core::ToolDefinition def;
    def.name = "glob_files";
    def.description =
        "按 glob 枚举工作区文件（尊重 .gitignore、跳过隐藏文件），按修改时间从新到旧返回路径。找文件请优先本工具，不要用 "
        "run_command 调用 find/dir/Get-ChildItem。";
    def.input_schema = {
        {"type", "object"},
        {"properties",
         {{"globPattern",
           {{"type", "string"},
            {"description",
             "glob，如 **/*.rs、*.md 或 **/*.docx。也可写 glob_pattern / pattern / glob。省略时默认 *（工作区内全部非隐藏文件）。"}}},
          {"path", {{"type", "string"}, {"description", "搜索根，相对或绝对路径，默认工作目录"}}},
          {"maxResults",
           {{"type", "integer"}, {"minimum", 1}, {"maximum", 500}, {"description", "最多返回条数，默认 100，上限 500"}}}}}};
    def.read_only = true;
    def.destructive = false;
    def.idempotent = true;
    return def;
  }

  boost::asio::awaitable<ToolOutput> execute(nlohmann::json arguments, const tools_core::ToolContext& context) const override {
    std::string pattern = "*";
    if (arguments.is_object()) {
      for (const char* key : {"globPattern", "glob_pattern", "pattern", "glob"}) {
        if (arguments.contains(key) && arguments[key].is_string()) {
          pattern = arguments[key].get<std::string>();
          break;
        }
      }
    }
    if (pattern.empty()) pattern = "*";
    auto glob = compile_glob(pattern);
    if (!glob) co_return tool_output_error(glob.error());
    std::string typed = ".";
    if (arguments.is_object() && arguments.contains("path") && arguments["path"].is_string()) {
      typed = arguments["path"].get<std::string>();
    }
    auto resolved = tools_core::resolve_tool_path(context, typed, tools_core::ToolPathMode::read);
    if (!resolved) co_return tool_output_error(std::move(resolved.error()));
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) co_return tool_output_error(fmt::format("搜索路径不存在：{}", typed));
    std::uint64_t max_results = 100;
    if (arguments.is_object() && arguments.contains("maxResults")) {
      const auto& v = arguments["maxResults"];
      if (v.is_number_unsigned()) max_results = v.get<std::uint64_t>();
      else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) max_results = static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    max_results = std::clamp<std::uint64_t>(max_results, 1, 500);

    util::CancellationToken token = context.cancellation;
    std::move_only_function<GlobResult()> job = [root = *resolved, glob = *glob, max_results, token] {
      return collect_glob_matches(root, glob, max_results, token);
    };
    auto done = co_await run_blocking<GlobResult>(std::move(job));
    if (!done) co_return tool_output_error(fmt::format("搜索中断：{}", done.error()));
    if (!*done) co_return tool_output_error(done->error());
    std::string joined;
    for (const std::string& line : **done) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
    std::string shown = agent_core::cut_text_with_notice(joined, kReplyBudget, "\n…[输出过长，已截断 {n} 字节]");
    std::string text = spill_search_output(context, "glob", joined, shown);
    co_return tool_output_text(redact_for_model(context, text));
  }
};

}  // namespace glob_files_tool_detail

tools_core::ToolHandle make_glob_files_tool() { return std::make_shared<const glob_files_tool_detail::GlobFilesTool>(); }

}  // namespace hadrel::app::tools_fs
