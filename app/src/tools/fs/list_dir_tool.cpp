#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include <hadrel_lib/tools/fs/file_tool_common.hpp>
#include <hadrel_lib/tools/fs/file_tools.hpp>
#include <hadrel_tools_core/arg_checks/tool_paths.hpp>
#include <hadrel_types/artifact_class.hpp>
#include <hadrel_util/utf8_lossy.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new into some
// ramps and then reports its matching operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::tools_fs {

namespace list_dir_tool_detail {

constexpr std::size_t kListedEntries = 200;
constexpr std::size_t kJailFetchedEntries = 2'048;

using tools_core::ToolOutput;
using tools_core::tool_output_error;
using tools_core::tool_output_text;

struct Listing {
  std::vector<std::string> lines;
  bool more = false;
};

using ListingResult = std::expected<Listing, std::string>;

std::string entry_line(std::string_view name, bool is_dir) {
  std::string line = util::utf8_lossy(name);
  if (is_dir) line += '/';
  return line;
}

ListingResult list_plain(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(util::IoError::from_errno(errno).text());
  Listing listing;
  const int dir_fd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;  // end, or an error that ends the walk as if it were the end
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (types::is_office_lock_file_name(util::utf8_lossy(name))) continue;
    if (listing.lines.size() == kListedEntries) {
      listing.more = true;
      break;
    }
    bool is_dir = false;
    if (entry->d_type == DT_DIR) {
      is_dir = true;
    } else if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    listing.lines.push_back(entry_line(name, is_dir));
  }
  ::closedir(dir);
  return listing;
}

class ListDirTool final : public tools_core::AgentTool {
 public:
  std::optional<std::uint64_t> definition_version() const override { return 0; }  // a fixed definition
  tools_core::ToolDefinition definition() const override {
    tools_core::ToolDefinition def;
    def.name = "list_dir";
    def.description = "列出目录内容（最多 200 项；超出时回执说明如何继续。目录名带 / 后缀）。支持相对路径（基于工作目录）和绝对路径。";
    def.input_schema = {
        {"type", "object"},
        {"properties", {{"path", {{"type", "string"}, {"description", "相对路径（基于工作目录）或绝对路径，默认 \".\""}}}}}};
    def.read_only = true;
    def.destructive = false;
    def.idempotent = true;
    return def;
  }

  boost::asio::awaitable<ToolOutput> execute(nlohmann::json arguments, const tools_core::ToolContext& context) const override {
    std::string typed = ".";
    if (arguments.is_object() && arguments.contains("path") && arguments["path"].is_string()) {
      typed = arguments["path"].get<std::string>();
    }
    auto resolved = tools_core::resolve_tool_path(context, typed, tools_core::ToolPathMode::read);
    if (!resolved) co_return tool_output_error(std::move(resolved.error()));
    const std::string path = std::move(*resolved);

    Listing listing;
    if (auto jail_root = file_jail_root(context)) {
      auto jail = util::open_jail_root(*jail_root);
      if (!jail) co_return tool_output_error(fmt::format("隔离目录不可用：{}", jail.error().text()));
      using Fetched = util::IoResult<std::vector<util::JailEntry>>;
      auto shared_jail = std::make_shared<util::JailDir>(std::move(*jail));
      std::move_only_function<Fetched()> job = [shared_jail, path] {
        return util::jail_list_dir(*shared_jail, path, kJailFetchedEntries);
      };
      auto fetched = co_await run_blocking<Fetched>(std::move(job));
      if (!fetched) co_return tool_output_error(fmt::format("读取目录任务失败：{}", fetched.error()));
      if (!*fetched) co_return tool_output_error(fmt::format("读取隔离目录失败：{}", fetched->error().text()));
      for (const util::JailEntry& entry : **fetched) {
        if (types::is_office_lock_file_name(util::utf8_lossy(entry.name))) continue;
        if (listing.lines.size() == kListedEntries) {
          listing.more = true;
          break;
        }
        listing.lines.push_back(entry_line(entry.name, entry.is_dir));
      }
    } else {
      auto metadata = co_await jailed_metadata(context, path);
      if (!metadata) co_return tool_output_error(fmt::format("不存在：{}", typed));
      if (!metadata->is_directory()) co_return tool_output_error(fmt::format("不是目录：{}", typed));
      std::move_only_function<ListingResult()> job = [path] { return list_plain(path); };
      auto listed = co_await run_blocking<ListingResult>(std::move(job));
      if (!listed) co_return tool_output_error("读取目录失败：background task failed");
      if (!*listed) co_return tool_output_error(fmt::format("读取目录失败：{}", listed->error()));
      listing = std::move(**listed);
    }
    if (listing.lines.empty()) co_return tool_output_text("(空目录)");
    std::string text;
    for (const std::string& line : listing.lines) {
      if (!text.empty()) text += '\n';
      text += line;
    }
    if (listing.more) text += "\n\n还有更多条目。这里只列出前 200 项。请改用更具体的子目录继续列出。";
    co_return tool_output_text(redact_for_model(context, text));
  }
};

}  // namespace list_dir_tool_detail

tools_core::ToolHandle make_list_dir_tool() { return std::make_shared<const list_dir_tool_detail::ListDirTool>(); }

}  // namespace hadrel::app::tools_fs
