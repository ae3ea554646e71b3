// Operations shared by the file tools: the jail and write-confinement roots of
// a call, jailed reads and metadata, the permission profile of a file write,
// the denial output of a refused path, sensitive names and written-file kinds.
// The blocking operations run on the caller's thread: the tools hand them to
// the blocking pool (`run_blocking`). Thread-safe.
#pragma once

#include <concepts>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_lib/tools/fs/file_tool_ports.hpp>
#include <hadrel_tools_core/types/agent_tool.hpp>
#include <hadrel_types/artifact_listing.hpp>
#include <hadrel_util/file_status.hpp>
#include <hadrel_util/io_error.hpp>
#include <hadrel_util/jail_dir.hpp>
#include <hadrel_util/runtime.hpp>

namespace hadrel::app::tools_fs {

// Every reply text of a reading or searching tool is cut to this many bytes.
inline constexpr std::size_t kReplyBudget = 65'536;

namespace file_tool_common_detail {
template <class T>
boost::asio::awaitable<T> run_job(std::move_only_function<T()> job) {
  co_return job();
}
}  // namespace file_tool_common_detail

// Runs `job` on the blocking pool of the current runtime (in place outside a
// runtime). The error is the text of the task's own failure (it threw).
// Build the job before the co_await: a lambda temporary inside a co_await
// expression is destroyed twice by this compiler.
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> run_blocking(std::move_only_function<T()> job) {
  std::string failure;
  try {
    util::Runtime* runtime = util::Runtime::current();
    if (runtime == nullptr) co_return job();
    co_return co_await boost::asio::co_spawn(runtime->blocking_executor(),
                                             file_tool_common_detail::run_job<T>(std::move(job)),
                                             boost::asio::use_awaitable);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "background task failed";
  }
  co_return std::unexpected(std::move(failure));
}

// The directory all file I/O of the call is confined to, if any.
std::optional<std::string> file_jail_root(const tools_core::ToolContext& context);
// The per-call write directory, else the run's write root.
std::optional<std::string> write_root(const tools_core::ToolContext& context);

// No jail: no root. Jail only: the jail. Both: the narrower one, or the
// failure "write confinement is outside file jail".
std::expected<std::optional<std::string>, std::string> write_confinement_root(const tools_core::ToolContext& context);
// The write directory opened as a jail, or the failure text.
std::expected<std::optional<util::JailDir>, std::string> open_write_jail(const tools_core::ToolContext& context);

// Whole file, through the jail when the context has one (128 MiB limit). Blocking.
util::IoResult<std::string> read_file_bytes_jailed_sync(const std::optional<std::string>& jail_root,
                                                        const std::string& path);
boost::asio::awaitable<util::IoResult<std::string>> read_file_bytes_jailed(const tools_core::ToolContext& context,
                                                                           std::string path);
// Metadata (links followed) or, inside the jail, of the jailed regular file.
util::IoResult<util::FileStatus> jailed_metadata_sync(const std::optional<std::string>& jail_root,
                                                      const std::string& path);
boost::asio::awaitable<util::IoResult<util::FileStatus>> jailed_metadata(const tools_core::ToolContext& context,
                                                                         std::string path);

// Absolute against the workspace, then handed to the sandbox's grant refresh.
void refresh_target_grant(const tools_core::ToolContext& context, const FileToolPorts& ports, std::string_view path);

// The refusal as the model sees it, with the escalation hint for writes outside the workspace.
tools_core::ToolOutput write_denial_output(const tools_core::ToolContext& context, std::string_view path,
                                           std::string_view refusal);

// Last component ".env", "id_rsa" or "*.pem" (ASCII case ignored).
bool is_sensitive_file_name(std::string_view path);
// "markdown", "html", "image", "video", "audio", "pdf", "docx", "xlsx", "pptx" or "text".
std::string written_file_kind(std::string_view path);

bool path_in_workspace(const tools_core::ToolContext& context, const FileToolPorts& ports, const std::string& path);
bool is_session_artifact(const tools_core::ToolContext& context, const FileToolPorts& ports, const std::string& path);

// The permission profile of `write_file` / `apply_edit`, or the output that ends the call.
tools_core::PermissionProfileResult write_permission_profile(std::string_view tool_name,
                                                             const nlohmann::json& arguments,
                                                             const tools_core::ToolContext& context,
                                                             const FileToolPorts& ports);

// After a successful write: the session's written-files record when the file
// was created, then the run's delivery candidate. The error output says that
// the write itself succeeded.
std::optional<tools_core::ToolOutput> register_tool_write(const tools_core::ToolContext& context,
                                                          const FileToolPorts& ports, std::string_view typed,
                                                          const std::string& path, bool created,
                                                          std::optional<types::ArtifactPurpose> purpose);

// The ports as given, or an empty set when none were.
FileToolPortsHandle ports_or_empty(FileToolPortsHandle ports);

// The text passed through the host-path redaction of the context's sandbox.
std::string redact_for_model(const tools_core::ToolContext& context, std::string_view text);

// The resolved path's extension, lower-cased; empty when missing.
std::string lower_extension(std::string_view path);
// The last component of a typed path ("/" or "\"), or the whole text.
std::string_view typed_file_name(std::string_view path);

}  // namespace hadrel::app::tools_fs
