#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include <hadrel_agent_core/context/document_append_guard.hpp>
#include <hadrel_agent_core/sandbox/tool_path_access.hpp>
#include <hadrel_extensions/tool_file_write.hpp>
#include <hadrel_lib/tools/fs/document_spec.hpp>
#include <hadrel_lib/tools/fs/file_safety_ops.hpp>
#include <hadrel_lib/tools/fs/file_tool_common.hpp>
#include <hadrel_lib/tools/fs/file_tools.hpp>
#include <hadrel_tools_core/arg_checks/tool_paths.hpp>
#include <hadrel_types/artifact_listing.hpp>
#include <hadrel_util/char_count.hpp>
#include <hadrel_util/file_safety.hpp>
#include <hadrel_util/mojibake_guard.hpp>
#include <hadrel_util/staged_publication.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/write_locks.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new into some
// ramps and then reports its matching operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::tools_fs {

namespace write_file_tool_detail {

namespace fs = std::filesystem;
using tools_core::ToolOutput;
using tools_core::tool_output_error;
using tools_core::tool_output_text;

constexpr std::string_view kTruncatedMarker = "WRITE_TRUNCATED:";
constexpr std::string_view kShowcasePath = "outputs/index.html";

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// None: no showcase replay; a page: replay it; an error: the refusal code.
struct ShowcaseCheck {
  bool selected = false;
  std::shared_ptr<const std::string> page;
};

std::expected<ShowcaseCheck, std::string> check_showcase_replay_args(const nlohmann::json& arguments,
                                                                     const tools_core::ToolContext& context) {
  if (!arguments.is_object() || !arguments.contains("source")) return ShowcaseCheck{};
  const auto& source = arguments["source"];
  const bool valid = source.is_string() && source.get<std::string>() == "showcase_replay" &&
                     arguments.contains("path") && arguments["path"].is_string() &&
                     arguments["path"].get<std::string>() == kShowcasePath && !arguments.contains("content") &&
                     !arguments.contains("mode") &&
                     (!arguments.contains("artifactPurpose") ||
                      (arguments["artifactPurpose"].is_string() &&
                       arguments["artifactPurpose"].get<std::string>() == "deliverable")) &&
                     context.subagent_depth == 0;
  if (!valid) return std::unexpected(std::string("SHOWCASE_REPLAY_WRITE_INVALID"));
  if (!context.showcase_page) return std::unexpected(std::string("SHOWCASE_REPLAY_SOURCE_UNAVAILABLE"));
  return ShowcaseCheck{true, context.showcase_page};
}

struct ShowcaseTarget {
  std::string path;
  std::string outputs_dir;  // canonical
};

bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::expected<ShowcaseTarget, std::string> resolve_showcase_output_path(const tools_core::ToolContext& context) {
  auto resolved = tools_core::resolve_tool_path(context, kShowcasePath, tools_core::ToolPathMode::write);
  if (!resolved) return std::unexpected(resolved.error());
  auto work = agent_core::canonicalize_grant_path(context.work_dir);
  if (!work) return std::unexpected(work.error());
  if (!same_components(fs::path(*resolved), fs::path(context.work_dir) / "outputs" / "index.html")) {
    return std::unexpected(std::string("SHOWCASE_REPLAY_PATH_MISMATCH"));
  }
  auto canonical = agent_core::canonicalize_grant_path(*resolved);
  if (!canonical) return std::unexpected(canonical.error());
  const fs::path outputs = fs::path(work->canonical) / "outputs";
  if (!same_components(fs::path(canonical->canonical), outputs / "index.html")) {
    return std::unexpected(std::string("SHOWCASE_REPLAY_PATH_MISMATCH"));
  }
  if (auto allowed = tools_core::check_subagent_write_isolation(context, *resolved); !allowed) {
    return std::unexpected(allowed.error());
  }
  return ShowcaseTarget{*resolved, outputs.string()};
}

std::expected<void, std::string> check_showcase_parent(const fs::path& target, const std::string& outputs_dir) {
  auto canonical = agent_core::canonicalize_grant_path(target.parent_path().string());
  if (!canonical) return std::unexpected(canonical.error());
  if (!same_components(fs::path(canonical->canonical), fs::path(outputs_dir))) {
    return std::unexpected(std::string("SHOWCASE_REPLAY_PATH_MISMATCH"));
  }
  return {};
}

// Writes the frozen page; never replaces a different existing file.
std::expected<WriteFileOutcome, std::string> write_showcase_html(const std::string& page, const std::string& path,
                                                                 const std::string& outputs_dir,
                                                                 const std::optional<std::string>& jail_root,
                                                                 const util::CancellationToken& token) {
  const std::string exists_code = "SHOWCASE_REPLAY_OUTPUT_EXISTS";
  if (jail_root) {
    auto jail = util::open_jail_root(*jail_root);
    if (!jail) return std::unexpected(jail.error().text());
    auto parent = util::jail_open_parent_dir(*jail, path, true);
    if (!parent) return std::unexpected(parent.error().text());
    auto current = util::jail_read_file_limited(*parent, page.size());
    if (current) {
      if (*current == page) return WriteFileOutcome{BackupStatus::not_applicable, false};
      return std::unexpected(exists_code);
    }
    if (current.error().kind != util::IoErrorKind::NotFound) return std::unexpected(current.error().text());
    auto staged = util::StagedFile::begin(*parent);
    if (!staged) return std::unexpected(staged.error().text());
    if (auto r = staged->write_all(page); !r) return std::unexpected(r.error().text());
    if (auto r = staged->sync(); !r) return std::unexpected(r.error().text());
    if (auto r = staged->verify(); !r) return std::unexpected(r.error().text());
    if (token.is_cancelled()) return std::unexpected(std::string("run cancelled"));
    if (auto r = staged->publish(util::PublishMode::Create); !r) return std::unexpected(r.error().text());
    if (auto r = staged->sync_dir(); !r) return std::unexpected(r.error().text());
    return WriteFileOutcome{BackupStatus::not_applicable, true};
  }
  if (token.is_cancelled()) return std::unexpected(std::string("run cancelled"));
  const fs::path target(path);
  if (!target.has_parent_path()) return std::unexpected(std::string("SHOWCASE_REPLAY_PATH_MISMATCH"));
  if (auto r = check_showcase_parent(target, outputs_dir); !r) return std::unexpected(r.error());
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(util::IoError::from_error_code(ec).text());
  auto key = util::resolve_target_path(target);
  if (!key) return std::unexpected(key.error());
  auto guard = util::acquire_path_write_lock(*key);
  if (!guard) return std::unexpected(guard.error());
  if (auto r = check_showcase_parent(target, outputs_dir); !r) return std::unexpected(r.error());
  auto status = util::file_status_of_path(target, false);
  if (!status) {
    if (status.error().kind != util::IoErrorKind::NotFound) return std::unexpected(status.error().text());
    auto staged = util::stage_temp_next_to(target, page);
    if (!staged) return std::unexpected(staged.error());
    if (token.is_cancelled()) return std::unexpected(std::string("run cancelled"));
    if (auto r = check_showcase_parent(target, outputs_dir); !r) return std::unexpected(r.error());
    if (auto r = staged->sync(); !r) return std::unexpected(r.error().text());
    if (auto r = staged->persist_noclobber(target); !r) return std::unexpected(r.error().text());
    return WriteFileOutcome{BackupStatus::not_applicable, true};
  }
  if (!status->is_regular() || status->size != page.size()) return std::unexpected(exists_code);
  auto current = read_file_bytes_jailed_sync(std::nullopt, path);
  if (!current) return std::unexpected(current.error().text());
  if (*current != page) return std::unexpected(exists_code);
  return WriteFileOutcome{BackupStatus::not_applicable, false};
}

// Always refused for pdf/docx/pptx/xlsx; the reason tells whether the content looks binary.
std::optional<std::string> refuse_office_container_write(std::string_view typed, std::string_view content) {
  const std::string ext = lower_extension(typed);
  if (ext != "pdf" && ext != "docx" && ext != "pptx" && ext != "xlsx") return std::nullopt;
  const std::string lower = lower_ascii(content);
  const bool binary_like = content.starts_with("PK") || content.starts_with("%PDF") ||
                           content.find('\0') != std::string_view::npos ||
                           lower.find("[content_types].xml") != std::string::npos ||
                           lower.find("word/document.xml") != std::string::npos ||
                           lower.find("ppt/slides/") != std::string::npos ||
                           lower.find("xl/workbook.xml") != std::string::npos ||
                           lower.find("application/vnd.openxmlformats") != std::string::npos;
  return fmt::format(
      "拒绝用 write_file 生成办公二进制（{}，{}）。不要手写 zip/OOXML/PDF 字节。请 use_skill office-docx / office-pptx / "
      "office-xlsx（pdf 用对应技能或 file_convert）。",
      typed, binary_like ? "伪 zip/OOXML/PDF" : "非 office 技能产出");
}

class WriteFileTool final : public tools_core::AgentTool {
 public:
  explicit WriteFileTool(FileToolPortsHandle ports) : ports_(ports_or_empty(std::move(ports))) {}

  std::optional<std::uint64_t> definition_version() const override { return 0; }  // a fixed definition
  tools_core::ToolDefinition definition() const override {
    tools_core::ToolDefinition def;
    def.name = "write_file";
    def.description =
        "把文本**完整覆盖**写入文件（代码/配置/内部草稿）。给用户看、需要双击打开的文稿不要只写成 .md，请 use_skill "
        "office-docx / office-pptx / office-xlsx 或 file_convert；用户已写 .md、markdown 或只要 md 格式除外。不要用本工具手写 "
        "docx/pptx/xlsx/pdf 二进制。工作区内新建与改写在标准权限下无需审批；覆盖工作区外已有文件或敏感文件名仍需确认。局部修改"
        "请优先用 apply_edit。父目录会自动创建。参数若被截断，对同一 path 续写，把 mode=append 写在 content 前面。html/json/svg "
        "已闭合后禁止 EOF append。";
    def.input_schema = {
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "相对路径（基于工作目录）或绝对路径"}}},
          {"artifactPurpose",
           {{"type", "string"},
            {"enum", {"deliverable", "intermediate"}},
            {"description",
             "文件本身是交付物时填deliverable，制作脚本/过程文件填intermediate；省略保留既有分类。不能提升work/qa/cache等过程路径，"
             "不影响正常结束或内容质量判断"}}},
          {"content",
           {{"type", "string"},
            {"description", "UTF-8 文本内容（整文件；mode=append 时为要追加的片段）。写 .ps1/.psm1 会自动带 UTF-8 BOM"}}},
          {"source",
           {{"type", "string"},
            {"enum", {"showcase_replay"}},
            {"description", "仅当前案例已绑定冻结 HTML 时可用。只写 outputs/index.html，省略 content 和 mode。"}}},
          {"mode",
           {{"type", "string"},
            {"enum", {"overwrite", "append"}},
            {"description",
             "overwrite（默认）覆盖整个文件；append 把 content 追加到文件末尾，仅用于未闭合的文本/脚本。html/json/svg 若已有 "
             "</html>、完整 JSON 或 </svg>，append 会被拒绝"}}}}},
        {"required", {"path"}},
        {"oneOf", {{{"type", "object"}, {"required", {"content"}}}, {{"type", "object"}, {"required", {"source"}}}}},
    };
    def.read_only = false;
    def.destructive = false;
    def.idempotent = false;
    return def;
  }

  boost::asio::awaitable<tools_core::PermissionProfileResult> permission_profile(
      const nlohmann::json& arguments, const tools_core::ToolContext& context) const override {
    auto showcase = check_showcase_replay_args(arguments, context);
    if (!showcase) co_return std::unexpected(tool_output_error(showcase.error()));
    if (showcase->selected) {
      if (auto target = resolve_showcase_output_path(context); !target) {
        co_return std::unexpected(tool_output_error(target.error()));
      }
    }
    co_return write_permission_profile("write_file", arguments, context, *ports_);
  }

  boost::asio::awaitable<ToolOutput> execute(nlohmann::json arguments, const tools_core::ToolContext& context) const override {
    auto showcase = check_showcase_replay_args(arguments, context);
    if (!showcase) co_return tool_output_error(showcase.error());
    if (showcase->selected) co_return co_await replay_showcase(context, showcase->page);

    std::optional<types::ArtifactPurpose> purpose;
    if (arguments.contains("artifactPurpose")) {
      const auto& value = arguments["artifactPurpose"];
      if (value.is_string()) purpose = types::parse_artifact_purpose(value.get<std::string>());
      if (!purpose) co_return tool_output_error("artifactPurpose必须为deliverable或intermediate");
    }
    const bool salvage = arguments.contains("_hadrel_truncated_salvage") && arguments["_hadrel_truncated_salvage"].is_boolean() &&
                         arguments["_hadrel_truncated_salvage"].get<bool>();
    if (!arguments.contains("path") || !arguments["path"].is_string()) co_return tool_output_error("缺少必填参数 `path`");
    const std::string typed = arguments["path"].get<std::string>();
    if (!arguments.contains("content") || !arguments["content"].is_string()) {
      co_return tool_output_error("缺少必填字符串参数 `content`");
    }
    std::string content = arguments["content"].get<std::string>();
    const bool mode_given = arguments.contains("mode") && arguments["mode"].is_string();
    bool append = mode_given && arguments["mode"].get<std::string>() == "append";

    if (auto refusal = util::mojibake_guard_check(typed, content)) co_return tool_output_error(*refusal);
    if (auto refusal = refuse_office_container_write(typed, content)) co_return tool_output_error(*refusal);
    refresh_target_grant(context, *ports_, typed);
    bool converted = false;
    if (auto rewritten = normalize_document_spec(typed, content)) {
      content = std::move(*rewritten);
      converted = true;
    }
    auto resolved = tools_core::resolve_tool_path(context, typed, tools_core::ToolPathMode::write);
    if (!resolved) co_return write_denial_output(context, typed, resolved.error());
    const std::string path = std::move(*resolved);
    if (auto allowed = tools_core::check_subagent_write_isolation(context, path); !allowed) {
      co_return tool_output_error(allowed.error());
    }

    bool exists = true;
    if (auto metadata = co_await jailed_metadata(context, path); !metadata) {
      if (metadata.error().kind != util::IoErrorKind::NotFound) {
        co_return tool_output_error(fmt::format("目标文件不可用：{}", metadata.error().text()));
      }
      exists = false;
    }
    if (salvage && !mode_given && exists) append = true;

    if (append && exists) {
      auto current = co_await read_file_bytes_jailed(context, path);
      if (!current) {
        if (current.error().kind != util::IoErrorKind::NotFound) {
          co_return tool_output_error(fmt::format("读取现有文件失败：{}", current.error().text()));
        }
      } else {
        if (!util::is_valid_utf8(*current)) {
          co_return tool_output_error("读取现有文件失败：stream did not contain valid UTF-8");
        }
        if (auto refusal = agent_core::guard_closed_document_append(typed, *current, content)) {
          co_return tool_output_error(*refusal);
        }
      }
    }

    const auto jail = file_jail_root(context);
    if (!jail) {
      const fs::path parent = fs::path(path).parent_path();
      if (!parent.empty()) {
        std::move_only_function<std::error_code()> job = [parent] {
          std::error_code ec;
          fs::create_directories(parent, ec);
          return ec;
        };
        auto made = co_await run_blocking<std::error_code>(std::move(job));
        if (!made) co_return tool_output_error(fmt::format("创建父目录失败：{}", made.error()));
        if (*made) co_return tool_output_error(fmt::format("创建父目录失败：{}", util::IoError::from_error_code(*made).text()));
      }
    }

    WriteTextRequest request;
    request.path = path;
    request.append = append;
    request.protect_baseline = !is_session_artifact(context, *ports_, path);
    request.store = util::open_baseline_store(context.data_dir, context.session_id);
    auto confinement = write_confinement_root(context);
    if (!confinement) co_return tool_output_error(confinement.error());
    request.jail_root = *confinement;
    const std::size_t chars = util::char_count(content);
    const std::string name_lower = lower_ascii(typed_file_name(typed).empty() ? typed : typed_file_name(typed));
    request.byte_order_mark = name_lower.ends_with(".ps1") || name_lower.ends_with(".psm1");
    std::optional<std::string> html_warning;
    if (!append) html_warning = agent_core::html_body_warning(typed, content);
    request.content = std::move(content);

    using WriteResult = std::expected<WriteFileOutcome, std::string>;
    std::move_only_function<WriteResult()> job = [request = std::move(request)] { return write_text_file(request); };
    auto written = co_await run_blocking<WriteResult>(std::move(job));
    if (!written) co_return tool_output_error(fmt::format("写入任务失败：{}", written.error()));
    if (!*written) co_return tool_output_error(fmt::format("写入失败：{}", written->error()));
    const WriteFileOutcome outcome = **written;

    if (auto failed = register_tool_write(context, *ports_, typed, path, outcome.created, purpose)) co_return std::move(*failed);

    std::string text;
    auto size_now = [&]() -> boost::asio::awaitable<std::uint64_t> {
      auto metadata = co_await jailed_metadata(context, path);
      co_return metadata ? metadata->size : 0;
    };
    if (salvage) {
      if (append) {
        const std::uint64_t size = co_await size_now();
        text = fmt::format(
            "{}已将截断前的内容追加到 `{}`（本段 {} 字符，文件现 {} 字节）。文件还不完整。请只发尚未写入的尾巴：对同一 path 使用 "
            "write_file，参数顺序 path → mode=append → content，不要重复已写入前缀、不要换文件名、不要整篇重发。",
            kTruncatedMarker, typed, chars, size);
      } else {
        text = fmt::format(
            "{}已将截断前的内容写入 `{}`（{} 字符）。文件还不完整。请对同一 path 使用 write_file，参数顺序 path → mode=append → "
            "content，从截断处继续，不要换文件名、不要整篇重发。",
            kTruncatedMarker, typed, chars);
      }
    } else if (append) {
      const std::uint64_t size = co_await size_now();
      text = fmt::format("已追加：{}（本段 {} 字符，文件现 {} 字节）", typed, chars, size);
    } else if (converted) {
      text = fmt::format(
          "已写入：{}（{} 字符）。已把 sections/paragraphs 等键折成 create_docx.py 认识的 blocks（type=h1/p/ul/image）。", typed,
          chars);
    } else {
      text = fmt::format("已写入：{}（{} 字符）", typed, chars);
    }
    if (outcome.backup == BackupStatus::too_large) text += "\n原文件超过 8 MiB，本次未更新一代写前备份。";
    if (html_warning) {
      text += '\n';
      text += *html_warning;
    }
    co_return tool_output_text(redact_for_model(context, text));
  }

 private:
  boost::asio::awaitable<ToolOutput> replay_showcase(const tools_core::ToolContext& context,
                                                     std::shared_ptr<const std::string> page) const {
    auto target = resolve_showcase_output_path(context);
    if (!target) co_return tool_output_error(target.error());
    auto confinement = write_confinement_root(context);
    if (!confinement) co_return tool_output_error(confinement.error());
    using WriteResult = std::expected<WriteFileOutcome, std::string>;
    util::CancellationToken token = context.cancellation;
    std::move_only_function<WriteResult()> job = [page, target = *target, jail = *confinement, token] {
      return write_showcase_html(*page, target.path, target.outputs_dir, jail, token);
    };
    auto written = co_await run_blocking<WriteResult>(std::move(job));
    if (!written) co_return tool_output_error(written.error());
    if (!*written) co_return tool_output_error(written->error());
    if ((*written)->created && ports_->register_written_file && !context.session_id.empty()) {
      ports_->register_written_file(context.session_id, context.run_id, target->path);
    }
    if (auto recorded = extensions::record_tool_file_write(context, "html", "index.html", target->path,
                                                           types::ArtifactPurpose::deliverable);
        !recorded) {
      co_return tool_output_error(recorded.error());
    }
    co_return tool_output_text(fmt::format("已核对并写入冻结 HTML：{}", kShowcasePath));
  }

  FileToolPortsHandle ports_;
};

}  // namespace write_file_tool_detail

tools_core::ToolHandle make_write_file_tool(FileToolPortsHandle ports) {
  return std::make_shared<const write_file_tool_detail::WriteFileTool>(std::move(ports));
}

}  // namespace hadrel::app::tools_fs
