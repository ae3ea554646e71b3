#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include <hadrel_lib/tools/fs/file_safety_ops.hpp>
#include <hadrel_lib/tools/fs/file_tool_common.hpp>
#include <hadrel_lib/tools/fs/file_tools.hpp>
#include <hadrel_tools_core/arg_checks/tool_paths.hpp>
#include <hadrel_util/char_count.hpp>
#include <hadrel_util/mojibake_guard.hpp>
#include <hadrel_util/text.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new into some
// ramps and then reports its matching operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::tools_fs {

namespace apply_edit_tool_detail {

using tools_core::ToolOutput;
using tools_core::tool_output_error;
using tools_core::tool_output_text;

// Non-overlapping occurrences, left to right.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

std::string replace_every(std::string_view text, std::string_view needle, std::string_view replacement) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, from)) {
    out.append(text.substr(from, pos - from));
    out.append(replacement);
    from = pos + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string not_utf8_advice(std::string_view typed) {
  std::string name(typed_file_name(typed));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view skill;
  if (name.ends_with(".docx")) skill = "office-docx";
  if (name.ends_with(".xlsx")) skill = "office-xlsx";
  if (name.ends_with(".pptx")) skill = "office-pptx";
  if (!skill.empty()) {
    return fmt::format("请勿用 apply_edit 编辑该文件，以免损坏内容。`.docx`/`.xlsx`/`.pptx` 请走 {} 技能脚本，不要用 apply_edit。", skill);
  }
  return "请勿用 apply_edit 编辑该文件，以免损坏内容。若用户需要改写成 UTF-8，请改用 write_file 整文件重写。";
}

class ApplyEditTool final : public tools_core::AgentTool {
 public:
  explicit ApplyEditTool(FileToolPortsHandle ports) : ports_(ports_or_empty(std::move(ports))) {}

  std::optional<std::uint64_t> definition_version() const override { return 0; }  // a fixed definition
  tools_core::ToolDefinition definition() const override {
    tools_core::ToolDefinition def;
    def.name = "apply_edit";
    def.description =
        "在已有 UTF-8 文本文件中做精确替换（最小 diff）。仅 UTF-8 文本；`.docx` / `.xlsx` / `.pptx` 请走 office-docx / "
        "office-xlsx / office-pptx 技能脚本，不要用本工具改 OOXML。工作区内标准权限无需审批。默认 old_text 必须只出现一次；"
        "replace_all=true 则替换每一处。";
    def.input_schema = {
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}}},
          {"old_text", {{"type", "string"}, {"description", "原文（默认必须能唯一定位）"}}},
          {"new_text", {{"type", "string"}, {"description", "替换为的新文"}}},
          {"replace_all", {{"type", "boolean"}, {"description", "Replace every occurrence (default false)"}}}}},
        {"required", {"path", "old_text", "new_text"}},
    };
    def.read_only = false;
    def.destructive = false;
    def.idempotent = false;
    return def;
  }

  boost::asio::awaitable<tools_core::PermissionProfileResult> permission_profile(
      const nlohmann::json& arguments, const tools_core::ToolContext& context) const override {
    co_return write_permission_profile("apply_edit", arguments, context, *ports_);
  }

  boost::asio::awaitable<ToolOutput> execute(nlohmann::json arguments, const tools_core::ToolContext& context) const override {
    if (!arguments.is_object() || !arguments.contains("path") || !arguments["path"].is_string()) {
      co_return tool_output_error("缺少必填参数 `path`");
    }
    const std::string typed = arguments["path"].get<std::string>();
    if (!arguments.contains("old_text") || !arguments["old_text"].is_string() ||
        arguments["old_text"].get_ref<const std::string&>().empty()) {
      co_return tool_output_error("apply_edit 失败：old_text 不能为空。");
    }
    const std::string old_text = arguments["old_text"].get<std::string>();
    const std::string new_text =
        arguments.contains("new_text") && arguments["new_text"].is_string() ? arguments["new_text"].get<std::string>() : "";
    if (auto refusal = util::mojibake_guard_check(typed, new_text)) co_return tool_output_error(*refusal);
    refresh_target_grant(context, *ports_, typed);
    const bool replace_all = arguments.contains("replace_all") && arguments["replace_all"].is_boolean() &&
                             arguments["replace_all"].get<bool>();

    auto resolved = tools_core::resolve_tool_path(context, typed, tools_core::ToolPathMode::write);
    if (!resolved) co_return write_denial_output(context, typed, resolved.error());
    const std::string path = std::move(*resolved);
    if (auto allowed = tools_core::check_subagent_write_isolation(context, path); !allowed) {
      co_return tool_output_error(allowed.error());
    }

    auto bytes = co_await read_file_bytes_jailed(context, path);
    if (!bytes) {
      if (bytes.error().kind == util::IoErrorKind::NotFound) co_return tool_output_error(fmt::format("不存在：{}", typed));
      co_return tool_output_error(fmt::format("读取失败：{}", bytes.error().text()));
    }
    std::string current = std::move(*bytes);
    if (!util::is_valid_utf8(current)) {
      co_return tool_output_error(fmt::format("apply_edit 失败：{} 不是 UTF-8 文本（可能是 GBK 等其它编码或二进制）。{}", typed,
                                              not_utf8_advice(typed)));
    }

    const std::size_t occurrences = count_occurrences(current, old_text);
    if (occurrences == 0) {
      co_return tool_output_error(
          fmt::format("apply_edit 失败：在 {} 中找不到给定的 old_text。请先用 read_file 确认实际内容。", typed));
    }
    if (!replace_all && occurrences > 1) {
      co_return tool_output_error(fmt::format(
          "apply_edit 失败：old_text 在 {} 中出现了多次（{} 次）。请提供更长的、能唯一定位的片段，或设置 replace_all=true。",
          typed, occurrences));
    }
    std::string updated = replace_every(current, old_text, new_text);

    if (!is_session_artifact(context, *ports_, path)) {
      auto jail = open_write_jail(context);
      if (!jail) co_return tool_output_error(jail.error());
      std::optional<std::string> jail_root;
      if (*jail) jail_root = (*jail)->path();
      using ProtectResult = std::expected<void, std::string>;
      std::move_only_function<ProtectResult()> job = [path, store = util::open_baseline_store(context.data_dir, context.session_id),
                                                      jail_root] { return protect_file_baseline(path, store, jail_root); };
      auto protected_ = co_await run_blocking<ProtectResult>(std::move(job));
      if (!protected_) co_return tool_output_error(fmt::format("原件保护任务失败：{}", protected_.error()));
      if (!*protected_) co_return tool_output_error(protected_->error());
    }

    const long long delta = static_cast<long long>(util::char_count(updated)) - static_cast<long long>(util::char_count(current));
    auto confinement = write_confinement_root(context);
    if (!confinement) co_return tool_output_error(confinement.error());

    using EditResult = std::expected<BackupStatus, std::string>;
    std::move_only_function<EditResult()> job = [path, current = std::move(current), updated = std::move(updated),
                                                 jail = *confinement] {
      return write_text_if_unchanged(path, current, updated, jail);
    };
    auto written = co_await run_blocking<EditResult>(std::move(job));
    if (!written) co_return tool_output_error(fmt::format("写入任务失败：{}", written.error()));
    if (!*written) co_return tool_output_error(fmt::format("写入失败：{}", written->error()));

    if (auto failed = register_tool_write(context, *ports_, typed, path, false, std::nullopt)) co_return std::move(*failed);
    const std::size_t count = replace_all ? occurrences : 1;
    std::string text = fmt::format("已就 {} 应用 {} 处精确替换（{}{} 字符）。", typed, count, delta >= 0 ? "+" : "", delta);
    if (**written == BackupStatus::too_large) text += "\n原文件超过 8 MiB，本次未更新一代写前备份。";
    co_return tool_output_text(redact_for_model(context, text));
  }

 private:
  FileToolPortsHandle ports_;
};

}  // namespace apply_edit_tool_detail

tools_core::ToolHandle make_apply_edit_tool(FileToolPortsHandle ports) {
  return std::make_shared<const apply_edit_tool_detail::ApplyEditTool>(std::move(ports));
}

}  // namespace hadrel::app::tools_fs
