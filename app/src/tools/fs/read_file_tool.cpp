#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <hadrel_agent_core/context/document_append_guard.hpp>
#include <hadrel_agent_core/tools_policy/tool_output_archive_path.hpp>
#include <hadrel_doc_extract/document_text.hpp>
#include <hadrel_lib/tools/fs/file_tool_common.hpp>
#include <hadrel_lib/tools/fs/file_tools.hpp>
#include <hadrel_lib/tools/fs/text_window.hpp>
#include <hadrel_lib/tools/image/workspace_image.hpp>
#include <hadrel_tools_core/arg_checks/text_checks.hpp>
#include <hadrel_tools_core/arg_checks/tool_paths.hpp>
#include <hadrel_types/document_extensions.hpp>
#include <hadrel_util/unique_fd.hpp>
#include <hadrel_util/utf8_lossy.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new into some
// ramps and then reports its matching operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::tools_fs {

namespace read_file_tool_detail {

constexpr std::uint64_t kWholeReadLimit = 204'800;
constexpr std::size_t kHeadBytes = 16;
constexpr std::size_t kDocumentCharCap = 200'000;

using tools_core::ToolOutput;
using tools_core::tool_output_error;
using tools_core::tool_output_text;

// At most 16 bytes from the start of the file, through the jail when one is set.
util::IoResult<std::string> read_head(const std::optional<std::string>& jail_root, const std::string& path) {
  util::UniqueFd fd;
  if (jail_root) {
    auto jail = util::open_jail_root(*jail_root);
    if (!jail) return std::unexpected(jail.error());
    auto parent = util::jail_open_parent_dir(*jail, path, false);
    if (!parent) return std::unexpected(parent.error());
    auto opened = util::jail_open_regular_file(*parent, O_RDONLY);
    if (!opened) return std::unexpected(opened.error());
    fd = std::move(*opened);
  } else {
    fd = util::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::unexpected(util::IoError::from_errno(errno));
  }
  std::string head(kHeadBytes, '\0');
  std::size_t got = 0;
  while (got < kHeadBytes) {
    ssize_t n = ::read(fd.get(), head.data() + got, kHeadBytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::IoError::from_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

using DocumentResult = std::expected<std::string, std::string>;

// The document branch: the extracted text or the whole error output text.
DocumentResult extract_document(const std::optional<std::string>& jail_root, const std::string& path,
                                const std::string& typed, const std::string& extension) {
  doc_extract::ExtractOptions options;
  options.cap_chars = true;
  options.max_chars = kDocumentCharCap;
  doc_extract::ExtractResult extracted;
  if (jail_root) {
    auto bytes = read_file_bytes_jailed_sync(jail_root, path);
    if (!bytes) return std::unexpected(fmt::format("读取文档失败：{}", bytes.error().text()));
    extracted = doc_extract::extract_document_bytes(*bytes, extension, options);
  } else {
    extracted = doc_extract::extract_document_text(path, options);
  }
  if (!extracted) {
    const std::string error = extracted.error().display();
    if (agent_core::is_spreadsheet_path(typed) || agent_core::is_spreadsheet_path(path)) {
      return std::unexpected(fmt::format(
          "doc_read mode=text 未能抽取该表格：{}\n下一步请改用同一工具的 JSON 参数 mode=workbook、mode=range 或 "
          "mode=locate。局部改用 office_patch。若已安装 office-xlsx，用 use_skill 加载其脚本。不要用 Python "
          "读二进制，也不要 pip install。",
          error));
    }
    return std::unexpected(fmt::format("文档抽取失败：{}", error));
  }
  std::string text = std::move(extracted->text);
  if (extracted->may_need_ocr) text += "\n\n[hint: PDF may need OCR — call tool ocr with mode=file on this path]";
  return text;
}

class ReadFileTool final : public tools_core::AgentTool {
 public:
  // The definition differs only by the line-ranges switch.
  std::optional<std::uint64_t> definition_version() const override { return line_ranges_enabled() ? 1 : 0; }
  tools_core::ToolDefinition definition() const override {
    tools_core::ToolDefinition def;
    def.name = "read_file";
    def.description =
        "Read UTF-8 text or extract text from PDF, Office, RTF, ODF and EPUB files. Slide text is marked as --- Slide N "
        "---. Workspace raster images go to full visual understanding (not binary text). For layout checks or rechecks "
        "of generated images/pages, prefer inspect_image mode=review with a focused query; discover its current schema "
        "first when not exposed. Read source images normally when their content is needed; use ocr only to extract "
        "text. Scanned PDFs without a text layer: ocr mode=file. Supports relative/absolute paths and line ranges "
        "(1-based; offset/limit are aliases). Very large text without a range returns a window plus a continue hint.";
    nlohmann::json properties = {
        {"path", {{"type", "string"}, {"description", "相对路径（基于工作目录）或绝对路径"}}},
        {"lineStart", {{"type", "integer"}, {"minimum", 1}}},
        {"lineEnd", {{"type", "integer"}, {"minimum", 1}}},
        {"offset", {{"type", "integer"}, {"minimum", 1}, {"description", "Alias of lineStart (1-based)"}}},
        {"limit", {{"type", "integer"}, {"minimum", 1}, {"description", "Line count from offset/lineStart"}}},
    };
    if (line_ranges_enabled()) properties["lineRanges"] = line_ranges_schema();
    def.input_schema = {{"type", "object"}, {"properties", std::move(properties)}, {"required", {"path"}}};
    def.read_only = true;
    def.destructive = false;
    def.idempotent = true;
    return def;
  }

  boost::asio::awaitable<ToolOutput> execute(nlohmann::json arguments, const tools_core::ToolContext& context) const override {
    if (!arguments.is_object() || !arguments.contains("path") || !arguments["path"].is_string()) {
      co_return tool_output_error("缺少必填参数 `path`");
    }
    const std::string typed = arguments["path"].get<std::string>();
    if (tools_core::is_local_wiki_path(typed)) {
      co_return tool_output_error(fmt::format(
          "文件不存在：{}\n这是本机知识库 wiki 路径，不在工作区。不要用 read_file/doc_read。请用 tolvane_kb_read（path + "
          "可选 project_id）；没有该工具时用 tolvane_kb_retrieve。",
          typed));
    }
    const TextWindow window = text_window_from_arguments(arguments);
    auto resolved = tools_core::resolve_tool_path(context, typed, tools_core::ToolPathMode::read);
    if (!resolved) co_return tool_output_error(std::move(resolved.error()));
    const std::string path = std::move(*resolved);
    const std::string extension = lower_extension(path);

    if (arguments.contains("lineRanges")) co_return co_await read_line_ranges(context, arguments, path, extension);

    if (!window.range_given() &&
        agent_core::is_tool_output_archive_path(path, context.tool_output_archive_dir, false)) {
      co_return tool_output_text(fmt::format(
          "托管工具输出归档不能整文件读入对话。请调用 search_tool_output(query) 取匹配片段；若必须按行读，给 lineStart 或 "
          "offset。\npath={}",
          path));
    }

    auto metadata = co_await jailed_metadata(context, path);
    if (!metadata) co_return tool_output_error(fmt::format("不存在：{}", typed));

    const std::optional<std::string> jail_root = file_jail_root(context);
    const bool document = types::is_document_extension(extension);
    std::string head;
    if (!document) {
      std::move_only_function<util::IoResult<std::string>()> job = [jail_root, path] { return read_head(jail_root, path); };
      auto read = co_await run_blocking<util::IoResult<std::string>>(std::move(job));
      if (!read) co_return tool_output_error(fmt::format("读取失败：{}", read.error()));
      if (!*read) co_return tool_output_error(fmt::format("读取失败：{}", read->error().text()));
      head = std::move(**read);
      if (doc_extract::is_container_magic(head)) {
        co_return tool_output_error(
            "这是办公文档容器（ZIP/OLE），不能当 UTF-8 文本打开。请用 doc_read：表格用 mode=workbook、mode=range 或 "
            "mode=locate；文稿/演示局部改用 mode=locate 或 office_patch。不要用 Python 读二进制。");
      }
    }

    if (is_raster_image(extension, head)) {
      using ImageResult = std::expected<tools_core::ToolImageAttachment, std::string>;
      std::move_only_function<ImageResult()> job = [path, typed, extension, jail_root] {
        return tools_image::load_workspace_image(path, typed, extension, jail_root);
      };
      auto loaded = co_await run_blocking<ImageResult>(std::move(job));
      if (!loaded) co_return tool_output_error(loaded.error());
      if (!*loaded) co_return tool_output_error(loaded->error());
      tools_core::ToolImageAttachment image = std::move(**loaded);
      ToolOutput out = tool_output_text(fmt::format(
          "已把工作区图片附到下一轮视觉通道：{}（{}×{}，{}）。{}。不要当文本读。若需针对性提问可用 inspect_image（query "
          "可选）；抽字用 ocr。",
          typed, image.width, image.height, image.caption, image.note));
      out.attachments.push_back(std::move(image));
      co_return out;
    }

    if (extension == "lnk" || extension == "url" || extension == "desktop" || extension == "webloc") {
      co_return tool_output_error(fmt::format(
          "无法识别为可抽取文档：{}。若这是快捷方式，请对解析后的目标路径调用 doc_read / read_file，不要抽 .lnk/.url 本身。",
          extension));
    }

    std::string text;
    if (document) {
      std::move_only_function<DocumentResult()> job = [jail_root, path, typed, extension] {
        return extract_document(jail_root, path, typed, extension);
      };
      auto extracted = co_await run_blocking<DocumentResult>(std::move(job));
      if (!extracted) co_return tool_output_error(fmt::format("文档抽取任务失败：{}", extracted.error()));
      if (!*extracted) co_return tool_output_error(std::move(extracted->error()));
      text = std::move(**extracted);
    } else if (metadata->is_regular() && metadata->size > kWholeReadLimit) {
      std::optional<util::JailParent> entry;
      if (jail_root) {
        auto jail = util::open_jail_root(*jail_root);
        if (!jail) co_return tool_output_error(fmt::format("读取失败：{}", jail.error().text()));
        auto parent = util::jail_open_parent_dir(*jail, path, false);
        if (!parent) co_return tool_output_error(fmt::format("读取失败：{}", parent.error().text()));
        entry = std::move(*parent);
      }
      util::CancellationToken token = context.cancellation;
      std::move_only_function<util::IoResult<std::string>()> job = [path, entry = std::move(entry), window, token] {
        return read_text_window(path, entry ? &*entry : nullptr, window, token);
      };
      auto read = co_await run_blocking<util::IoResult<std::string>>(std::move(job));
      if (!read) co_return tool_output_error(fmt::format("读取失败：{}", read.error()));
      if (!*read) co_return tool_output_error(fmt::format("读取失败：{}", read->error().text()));
      co_return tool_output_text(redact_for_model(context, **read));
    } else {
      auto bytes = co_await read_file_bytes_jailed(context, path);
      if (!bytes) co_return tool_output_error(fmt::format("读取失败：{}", bytes.error().text()));
      text = util::utf8_lossy(*bytes);
    }
    co_return tool_output_text(redact_for_model(context, window_text(text, window)));
  }
};

}  // namespace read_file_tool_detail

tools_core::ToolHandle make_read_file_tool() { return std::make_shared<const read_file_tool_detail::ReadFileTool>(); }

}  // namespace hadrel::app::tools_fs
