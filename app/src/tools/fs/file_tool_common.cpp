#include <hadrel_lib/tools/fs/file_tool_common.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include <hadrel_agent_core/prompt/tool_intent.hpp>
#include <hadrel_extensions/tool_file_write.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_agent_core/sandbox/host_path_redaction.hpp>
#include <hadrel_agent_core/sandbox/sandbox_messages.hpp>
#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>
#include <hadrel_agent_core/sandbox/tool_path_access.hpp>
#include <hadrel_tools_core/arg_checks/tool_paths.hpp>
#include <hadrel_tools_core/types/argument_readers.hpp>
#include <hadrel_util/unique_fd.hpp>

namespace hadrel::app::tools_fs {

namespace file_tool_common_detail {

namespace fs = std::filesystem;

// Component-wise: `path` is `root` or lies below it.
bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

fs::path canonical_or_lexical(const std::string& path) {
  auto identity = agent_core::canonicalize_grant_path(path);
  if (identity) return fs::path(identity->canonical);
  return fs::path(agent_core::normalize_path_lexically(path));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

util::IoResult<std::string> read_whole_by_path(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(util::IoError::from_errno(errno));
  std::string out;
  char buffer[65'536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace file_tool_common_detail

std::optional<std::string> file_jail_root(const tools_core::ToolContext& context) {
  if (!context.sandbox || !context.sandbox->workspace_volume_root) return std::nullopt;
  if (context.sandbox->workspace_volume_root->empty()) return std::nullopt;
  return context.sandbox->workspace_volume_root;
}

std::optional<std::string> write_root(const tools_core::ToolContext& context) {
  if (context.isolated_write_dir && !context.isolated_write_dir->empty()) return context.isolated_write_dir;
  if (context.sandbox && context.sandbox->subagent_write_scope && !context.sandbox->subagent_write_scope->empty()) {
    return context.sandbox->subagent_write_scope;
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> write_confinement_root(const tools_core::ToolContext& context) {
  namespace d = file_tool_common_detail;
  auto jail = file_jail_root(context);
  if (!jail) return std::optional<std::string>{};
  auto root = write_root(context);
  if (!root) return jail;
  const auto jail_c = d::canonical_or_lexical(*jail);
  const auto root_c = d::canonical_or_lexical(*root);
  if (d::lies_under(root_c, jail_c)) return root;
  if (d::lies_under(jail_c, root_c)) return jail;
  return std::unexpected(std::string("write confinement is outside file jail"));
}

std::expected<std::optional<util::JailDir>, std::string> open_write_jail(const tools_core::ToolContext& context) {
  namespace d = file_tool_common_detail;
  auto jail = file_jail_root(context);
  if (!jail) return std::optional<util::JailDir>{};
  std::string dir = write_root(context).value_or(*jail);
  if (!d::lies_under(d::canonical_or_lexical(dir), d::canonical_or_lexical(*jail))) {
    return std::unexpected(std::string("write confine escapes file jail"));
  }
  auto opened = util::open_jail_root(dir);
  if (!opened) return std::unexpected(opened.error().text());
  return std::optional<util::JailDir>(std::move(*opened));
}

util::IoResult<std::string> read_file_bytes_jailed_sync(const std::optional<std::string>& jail_root,
                                                        const std::string& path) {
  if (!jail_root) return file_tool_common_detail::read_whole_by_path(path);
  auto jail = util::open_jail_root(*jail_root);
  if (!jail) return std::unexpected(jail.error());
  auto parent = util::jail_open_parent_dir(*jail, path, false);
  if (!parent) return std::unexpected(parent.error());
  return util::jail_read_file_limited(*parent, util::kJailReadLimit);
}

boost::asio::awaitable<util::IoResult<std::string>> read_file_bytes_jailed(const tools_core::ToolContext& context,
                                                                           std::string path) {
  std::move_only_function<util::IoResult<std::string>()> job = [jail = file_jail_root(context),
                                                                path = std::move(path)] {
    return read_file_bytes_jailed_sync(jail, path);
  };
  auto result = co_await run_blocking<util::IoResult<std::string>>(std::move(job));
  if (!result) co_return std::unexpected(util::IoError::make(util::IoErrorKind::Other, "background task failed"));
  co_return std::move(*result);
}

util::IoResult<util::FileStatus> jailed_metadata_sync(const std::optional<std::string>& jail_root,
                                                      const std::string& path) {
  if (!jail_root) return util::file_status_of_path(path, true);
  auto jail = util::open_jail_root(*jail_root);
  if (!jail) return std::unexpected(jail.error());
  return util::jail_stat_file(*jail, path);
}

boost::asio::awaitable<util::IoResult<util::FileStatus>> jailed_metadata(const tools_core::ToolContext& context,
                                                                         std::string path) {
  std::move_only_function<util::IoResult<util::FileStatus>()> job = [jail = file_jail_root(context),
                                                                     path = std::move(path)] {
    return jailed_metadata_sync(jail, path);
  };
  auto result = co_await run_blocking<util::IoResult<util::FileStatus>>(std::move(job));
  if (!result) co_return std::unexpected(util::IoError::make(util::IoErrorKind::Other, "background task failed"));
  co_return std::move(*result);
}

void refresh_target_grant(const tools_core::ToolContext& context, const FileToolPorts& ports, std::string_view path) {
  if (!ports.extend_path_grant || !context.sandbox) return;
  std::filesystem::path target(std::string{path});
  if (!target.is_absolute()) target = std::filesystem::path(context.work_dir) / target;
  ports.extend_path_grant(*context.sandbox, target.string(), context.user_request, context.unattended);
}

tools_core::ToolOutput write_denial_output(const tools_core::ToolContext& context, std::string_view path,
                                           std::string_view refusal) {
  std::filesystem::path absolute(std::string{path});
  if (!absolute.is_absolute()) absolute = std::filesystem::path(context.work_dir) / absolute;
  (void)absolute;  // the formatter of this build keys on the mode and the access label only
  const bool external = refusal.find("敏感") == std::string_view::npos &&
                        refusal.find("skills") == std::string_view::npos &&
                        refusal.find("子代理写隔离") == std::string_view::npos &&
                        refusal.find("工作区以外") != std::string_view::npos;
  agent_core::SandboxAccess access;
  if (external) access.label = std::string("fs.write:external");
  const auto mode = context.sandbox ? context.sandbox->mode : agent_core::SandboxMode::workspace;
  return tools_core::tool_output_error(
      agent_core::annotate_sandbox_denial(refusal, agent_core::sandbox_mode_name(mode), access));
}

std::string_view typed_file_name(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string lower_extension(std::string_view path) {
  std::string_view name = typed_file_name(path);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return file_tool_common_detail::lower_ascii(name.substr(dot + 1));
}

bool is_sensitive_file_name(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::string name;
  for (const auto& part : p) {
    if (part != "/" && part != "." && part != ".." && !part.empty()) name = part.string();
  }
  if (name.empty()) name = std::string(path);
  name = file_tool_common_detail::lower_ascii(name);
  if (name.empty()) return false;
  return name == ".env" || name == "id_rsa" || (name.size() >= 4 && name.ends_with(".pem"));
}

std::string written_file_kind(std::string_view path) {
  const std::string ext = lower_extension(path);
  if (ext == "md" || ext == "markdown") return "markdown";
  if (ext == "htm" || ext == "html") return "html";
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "bmp" || ext == "webp") return "image";
  if (ext == "mp4" || ext == "mov" || ext == "m4v" || ext == "mkv" || ext == "ogv" || ext == "webm") return "video";
  if (ext == "wav" || ext == "m4a" || ext == "mp3" || ext == "aac" || ext == "ogg" || ext == "flac" || ext == "opus") {
    return "audio";
  }
  if (ext == "pdf" || ext == "docx" || ext == "xlsx" || ext == "pptx") return ext;
  return "text";
}

bool path_in_workspace(const tools_core::ToolContext& context, const FileToolPorts& ports, const std::string& path) {
  namespace d = file_tool_common_detail;
  if (!context.sandbox) return d::lies_under(d::canonical_or_lexical(path), d::canonical_or_lexical(context.work_dir));
  if (ports.path_in_workspace) return ports.path_in_workspace(*context.sandbox, path);
  const auto target = d::canonical_or_lexical(path);
  const auto& policy = *context.sandbox;
  if (!policy.workspace_root.empty() && d::lies_under(target, d::canonical_or_lexical(policy.workspace_root))) {
    return true;
  }
  for (const std::string& root : policy.extra_roots) {
    if (d::lies_under(target, d::canonical_or_lexical(root))) return true;
  }
  return policy.user_path_grants.any_of(
      [&](const std::string& grant) { return d::lies_under(target, d::canonical_or_lexical(grant)); });
}

bool is_session_artifact(const tools_core::ToolContext& context, const FileToolPorts& ports, const std::string& path) {
  if (context.session_id.empty() || !ports.is_session_artifact) return false;
  return ports.is_session_artifact(context.session_id, path);
}

tools_core::PermissionProfileResult write_permission_profile(std::string_view tool_name,
                                                             const nlohmann::json& arguments,
                                                             const tools_core::ToolContext& context,
                                                             const FileToolPorts& ports) {
  tools_core::ToolDefinition bare;
  bare.name = (tool_name == "apply_edit" || tool_name == "file_change") ? std::string(tool_name) : "write_file";
  tools_core::ToolPermissionProfile profile = tools_core::permission_profile_from_definition(bare);

  if (!arguments.is_object() || !arguments.contains("path") || !arguments["path"].is_string()) {
    return std::unexpected(tools_core::tool_output_error(fmt::format("{}：缺少 path", tool_name)));
  }
  const std::string path = arguments["path"].get<std::string>();
  refresh_target_grant(context, ports, path);

  bool in_workspace = false;
  bool needs_confirmation = false;
  bool external = false;
  bool sensitive_resolved = false;
  std::string key;
  std::uint8_t level = 1;
  std::optional<std::string_view> label;

  auto resolved = tools_core::resolve_tool_path(context, path, tools_core::ToolPathMode::write);
  if (!resolved) {
    const std::string& refusal = resolved.error();
    if (refusal.find("沙箱") == std::string::npos && refusal.find("工作区以外") == std::string::npos &&
        refusal.find("授权") == std::string::npos) {
      return std::unexpected(tools_core::tool_output_error(fmt::format("写入被拒绝：{} — {}", path, refusal)));
    }
    level = 2;
    needs_confirmation = true;
    external = true;
    key = "fs.write:external";
    profile.edit_class = "external_path";
    profile.details = {{"path", path}, {"error", refusal}, {"targetKind", "file"}};
    label = "工作区外写入";
  } else {
    const std::string& target = *resolved;
    profile.details = {{"path", path}, {"resolved", target}, {"targetKind", "file"}};
    const bool exists = util::file_status_of_path(target, true).has_value();
    const bool artifact = exists && is_session_artifact(context, ports, target);
    const bool inside = path_in_workspace(context, ports, target);
    if (!exists) {
      key = "fs.write:create";
      in_workspace = true;
      profile.description = fmt::format("新建文件：{}", path);
    } else if (artifact) {
      key = "fs.write:artifact";
      in_workspace = inside;
    } else if (inside) {
      key = "fs.write:modify";
      in_workspace = true;
      profile.description = fmt::format("修改已有文件：{}", path);
    } else {
      key = "fs.write:external";
      profile.edit_class = "external_path";
      level = 2;
      needs_confirmation = true;
      external = true;
    }
    if (is_sensitive_file_name(path) || is_sensitive_file_name(target)) {
      sensitive_resolved = true;
      needs_confirmation = true;
      level = std::max<std::uint8_t>(level, 2);
      if (key != "fs.write:external") {
        profile.edit_class = "sensitive_name";
        profile.description = fmt::format("写入敏感文件名（.env / id_rsa / *.pem）：{}，需人工确认。", path);
      }
    }
  }

  agent_core::ToolIntentSummary summary = agent_core::summarize_tool_intent(tool_name, path, level, label);
  if (external && summary.explanation.find("授权") == std::string::npos) {
    std::string_view explanation = summary.explanation;
    while (!explanation.empty() && std::isspace(static_cast<unsigned char>(explanation.back()))) explanation.remove_suffix(1);
    while (!explanation.empty() && std::isspace(static_cast<unsigned char>(explanation.front()))) explanation.remove_prefix(1);
    summary.explanation = fmt::format("{} 若信任该位置，可在确认时选择授权此文件夹后继续；也可先在设置 → 沙箱添加授权目录。",
                                      explanation);
    if (!summary.note) summary.note = std::string("路径在任务工作区外");
  }
  if (!resolved) {
    profile.description = summary.headline;
  } else if (key == "fs.write:artifact" || key == "fs.write:external") {
    if (!(sensitive_resolved && key != "fs.write:external")) profile.description = summary.headline;
    if (sensitive_resolved && key == "fs.write:external") {
      summary.note = std::string("敏感文件名，且路径在任务工作区外");
      profile.description = fmt::format("{}（敏感文件：.env / 密钥等，请谨慎确认）", summary.headline);
    }
  }

  profile.tool_name = key;
  profile.level = level;
  profile.read_only = level == 0;
  profile.destructive = level > 1;
  profile.on_user_behalf = in_workspace;       // the in-workspace flag
  profile.approval_always_required = needs_confirmation;
  profile.read_effect = context.approval_mode == 2 && level <= 1 && in_workspace && !needs_confirmation;  // auto-approve
  profile.details["intent"] = {{"headline", summary.headline}, {"explanation", summary.explanation}};
  if (summary.note) profile.details["intent"]["note"] = *summary.note;
  return profile;
}

std::optional<tools_core::ToolOutput> register_tool_write(const tools_core::ToolContext& context,
                                                          const FileToolPorts& ports, std::string_view typed,
                                                          const std::string& path, bool created,
                                                          std::optional<types::ArtifactPurpose> purpose) {
  if (created && ports.register_written_file && !context.session_id.empty()) {
    ports.register_written_file(context.session_id, context.run_id, path);
  }
  std::string display_name(typed_file_name(typed));
  if (display_name.empty() || !util::is_valid_utf8(display_name)) display_name = std::string(typed);
  auto recorded = extensions::record_tool_file_write(context, written_file_kind(typed), display_name, path, purpose);
  if (recorded) return std::nullopt;
  return tools_core::tool_output_error(fmt::format("写入成功但交付候选登记失败：{}", recorded.error()));
}

FileToolPortsHandle ports_or_empty(FileToolPortsHandle ports) {
  return ports ? std::move(ports) : std::make_shared<const FileToolPorts>();
}

std::string redact_for_model(const tools_core::ToolContext& context, std::string_view text) {
  if (!context.sandbox) return std::string(text);
  return agent_core::redact_host_paths(text, *context.sandbox);
}

}  // namespace hadrel::app::tools_fs
