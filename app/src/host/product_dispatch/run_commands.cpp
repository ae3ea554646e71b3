#include <hadrel_lib/host/product_dispatch/run_commands.hpp>

#include <array>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <hadrel_core/core_state.hpp>
#include <hadrel_core/session_meta.hpp>
#include <hadrel_core/session_revert.hpp>
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_lib/agent/tools/subagent_kill.hpp>
#include <hadrel_lib/host/product_dispatch/command_catalog.hpp>
#include <hadrel_lib/host/product_dispatch/run_command_records.hpp>
#include <hadrel_repos/artifacts_repo.hpp>
#include <hadrel_repos/settings_document.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_repos/subagent_runs.hpp>
#include <hadrel_types/provider_artwork.hpp>
#include <hadrel_util/backup_catalogue.hpp>
#include <hadrel_util/base64.hpp>
#include <hadrel_util/file_backup_restore.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/io_error.hpp>
#include <hadrel_util/runtime.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/unique_fd.hpp>

#include "run_input_queue_commands.hpp"

namespace hadrel::app::product_dispatch {

namespace run_commands_detail {

constexpr std::string_view kGroupTitle = "run";
constexpr std::size_t kUploadIdLength = 21;
constexpr std::string_view kDefaultUploadName = "upload.bin";
constexpr std::string_view kReadFailurePrefix = "读取文件失败: ";

struct LifecycleRefusal {
  std::string_view name;
  std::string_view message;
  std::string_view hint;
};

constexpr std::array kLifecycleRefusals{
    LifecycleRefusal{"start_run", "use agent.run", "运行生命周期走 JSON-RPC 方法 agent.run"},
    LifecycleRefusal{"abort_run", "use agent.stop", "运行生命周期走 JSON-RPC 方法 agent.stop"},
    LifecycleRefusal{"approve_run", "use approval.resolve", "审批走 JSON-RPC 方法 approval.resolve"},
    LifecycleRefusal{"answer_question", "use question.answer", "提问回答走 JSON-RPC 方法 question.answer"},
};

bool is_true(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* value = args_member(args, key);
  return value && value->is_boolean() && value->get<bool>();
}

// The whole file, or the text of the system's refusal.
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(util::IoError::from_errno(errno).text());
  std::string bytes;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::IoError::from_errno(errno).text());
    }
    if (n == 0) return bytes;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

CommandResult get_messages(const core::CoreState& core, const nlohmann::json& args) {
  auto session_id = args_required_trimmed_str(args, "sessionId");
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  std::optional<core::MessagePageRequest> page;
  // Only a non-negative integer is a limit; anything else reads everything.
  const nlohmann::json* limit = args_member(args, "limit");
  if (limit && limit->is_number_integer() && (limit->is_number_unsigned() || limit->get<std::int64_t>() >= 0)) {
    page.emplace();
    page->limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit->get<std::uint64_t>(),
                                                                      core::kMessagePageMaxLimit));
    // Without an id the cursor stands just before every message of that instant.
    if (const auto before = args_opt_i64(args, "beforeCreatedAt"))
      page->before = repos::MessagePageCursor{*before, args_opt_trimmed_str(args, "beforeId").value_or("")};
  }
  auto messages = core::get_session_messages(core, *session_id, page);
  if (!messages) return std::unexpected(std::move(messages.error()));
  return messages_to_json(std::move(*messages));
}

CommandResult delete_messages(const core::CoreState& core, const nlohmann::json& args) {
  std::vector<std::string> ids;
  if (const nlohmann::json* list = args_member(args, "ids"); list && list->is_array()) {
    for (const auto& entry : *list)
      if (entry.is_string()) ids.push_back(entry.get<std::string>());
  }
  if (!ids.empty()) {
    if (auto deleted = core::delete_session_messages(core, ids); !deleted)
      return std::unexpected(std::move(deleted.error()));
  }
  return nlohmann::json{{"ok", true}, {"count", ids.size()}};
}

CommandResult list_artifacts(const core::CoreState& core, const nlohmann::json& args) {
  auto session_id = args_required_trimmed_str(args, "sessionId");
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  const bool include_intermediate = is_true(args, "includeIntermediate");
  auto lock = core::core_db_lock(core);
  auto artifacts = repos::list_session_artifacts(lock.connection(), *session_id);
  if (!artifacts) return std::unexpected(artifacts.error().text());
  return artifacts_to_json(keep_primary_artifacts(std::move(*artifacts), include_intermediate));
}

CommandResult read_artifact(const nlohmann::json& args, bool as_text) {
  auto path = args_required_trimmed_str(args, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = read_whole_file(*path);
  if (!bytes) return std::unexpected(std::string(kReadFailurePrefix) + bytes.error());
  if (!as_text) return nlohmann::json{{"base64", types::base64_encode(*bytes)}};
  if (!util::is_valid_utf8(*bytes))
    return std::unexpected(std::string(kReadFailurePrefix) + "stream did not contain valid UTF-8");
  return nlohmann::json(std::move(*bytes));
}

// The nine characters no file name may hold become "_".
std::string sanitize_upload_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

CommandResult upload_file(const core::CoreState& core, const nlohmann::json& args) {
  const auto name = args_opt_trimmed_str(args, "name").value_or(std::string(kDefaultUploadName));
  auto encoded = args_required_trimmed_str(args, "base64");
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  auto bytes = util::base64_decode_padded(*encoded);
  if (!bytes) return std::unexpected("base64 decode: " + bytes.error());
  const std::string safe_name = sanitize_upload_name(name);
  const std::filesystem::path& uploads = core.paths.uploads_dir;
  if (auto made = util::create_dir_all_owned(uploads); !made) return std::unexpected(util::io_error_text(made.error()));
  const std::string id = util::generate_nanoid(util::kNanoidAlphabet, kUploadIdLength);
  const std::filesystem::path target = uploads / (id + "_" + safe_name);
  util::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) return std::unexpected(util::IoError::from_errno(errno).text());
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::IoError::from_errno(errno).text());
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return nlohmann::json{
      {"id", id}, {"name", safe_name}, {"path", util::display_path(target)}, {"size", bytes->size()}};
}

CommandResult list_subagent_runs(const core::CoreState& core, const nlohmann::json& args) {
  auto session_id = args_required_trimmed_str(args, "sessionId");
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  const nlohmann::json* active = args_member(args, "activeOnly");
  const bool active_only = !(active && active->is_boolean() && !active->get<bool>());
  auto lock = core::core_db_lock(core);
  auto runs = repos::list_subagent_runs(lock.connection(), *session_id, active_only);
  if (!runs) return std::unexpected(runs.error().text());
  return subagent_runs_to_json(*runs);
}

CommandResult get_subagent_run_detail(const core::CoreState& core, const nlohmann::json& args) {
  auto session_id = args_required_trimmed_str(args, "sessionId");
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  auto sub_run_id = args_required_trimmed_str(args, "subRunId");
  if (!sub_run_id) return std::unexpected(std::move(sub_run_id.error()));
  auto lock = core::core_db_lock(core);
  auto detail = repos::get_subagent_run_detail(lock.connection(), *session_id, *sub_run_id);
  if (!detail) return std::unexpected(detail.error().text());
  if (!*detail) return std::unexpected(db::DbError::not_found().text());
  return subagent_run_detail_to_json(**detail);
}

CommandResult kill_subagent_run(const core::CoreState& core, const nlohmann::json& args) {
  auto session_id = args_required_trimmed_str(args, "sessionId");
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  auto sub_run_id = args_opt_trimmed_str(args, "subRunId");
  if (!sub_run_id) {
    auto id = args_required_trimmed_str(args, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    sub_run_id = std::move(*id);
  }
  auto lock = core::core_db_lock(core);
  auto message = agent_tools::kill_subagent_run_for_session(lock.connection(), *session_id, *sub_run_id);
  if (!message) return std::unexpected(message.error().text());
  return nlohmann::json{{"message", std::move(*message)}};
}

// The two roots backups may live in: the working directory of the settings
// (the default workspace when unset) and the data directory.
struct BackupRoots {
  std::filesystem::path work_dir;
  std::filesystem::path data_dir;
};

std::expected<BackupRoots, std::string> resolve_work_and_user_dirs(const core::CoreState& core) {
  auto lock = core::core_db_lock(core);
  auto stored = repos::get_setting_value(lock.connection(), repos::kWorkDirKey);
  if (!stored) return std::unexpected(stored.error().text());
  BackupRoots roots{core.paths.workspace_dir, core.paths.data_dir};
  if (*stored) {
    const std::string_view dir = util::trim_unicode(**stored);
    if (!dir.empty()) roots.work_dir = std::filesystem::path(std::string(dir));
  }
  return roots;
}

// Runs the backup work as one job on the blocking pool; a job that throws is
// answered with what it threw.
template <class Work>
boost::asio::awaitable<CommandResult> on_blocking_pool(Work work) {
  if (util::Runtime::current() == nullptr) co_return std::unexpected(std::string("task runtime is unavailable"));
  try {
    // Named: g++ 12 may destroy a temporary co_await operand twice.
    auto job = db::run_db_job(std::move(work));
    co_return co_await std::move(job);
  } catch (const std::exception& error) {
    co_return std::unexpected(std::string(error.what()));
  }
}

boost::asio::awaitable<CommandResult> list_file_backups(const core::CoreState& core) {
  auto roots = resolve_work_and_user_dirs(core);
  if (!roots) co_return std::unexpected(std::move(roots.error()));
  auto job = on_blocking_pool([roots = std::move(*roots)]() -> CommandResult {
    auto out = nlohmann::json::array();
    for (const auto& backup : util::list_file_backups(roots.work_dir, roots.data_dir))
      out.push_back(file_backup_to_json(backup));
    return out;
  });
  co_return co_await std::move(job);
}

boost::asio::awaitable<CommandResult> restore_file_backup(const core::CoreState& core, const nlohmann::json& args) {
  auto backup_path = args_opt_trimmed_str(args, "backupPath");
  auto id = args_opt_trimmed_str(args, "id");
  auto roots = resolve_work_and_user_dirs(core);
  if (!roots) co_return std::unexpected(std::move(roots.error()));
  auto job = on_blocking_pool(
      [roots = std::move(*roots), backup_path = std::move(backup_path), id = std::move(id)]() -> CommandResult {
        auto restored = util::restore_original_file_backup(roots.work_dir, roots.data_dir, backup_path, id);
        if (!restored) return std::unexpected(std::move(restored.error()));
        return file_backup_to_json(*restored);
      });
  co_return co_await std::move(job);
}

CommandResult run_sync(const core::CoreState& core, std::string_view name, const nlohmann::json& args) {
  if (name == "get_messages") return get_messages(core, args);
  if (name == "delete_messages") return delete_messages(core, args);
  if (name == "list_artifacts") return list_artifacts(core, args);
  if (name == "read_artifact_text") return read_artifact(args, true);
  if (name == "read_artifact_binary") return read_artifact(args, false);
  if (name == "upload_file") return upload_file(core, args);
  if (name == "list_subagent_runs") return list_subagent_runs(core, args);
  if (name == "get_subagent_run_detail") return get_subagent_run_detail(core, args);
  if (name == "kill_subagent_run") return kill_subagent_run(core, args);
  if (auto answered = run_input_queue_command(core, name, args)) return std::move(*answered);
  return std::unexpected(fmt::format("internal product_dispatch: unhandled {}", name));
}

}  // namespace run_commands_detail

boost::asio::awaitable<CommandResult> handle_runs_command(DispatchContext& context, std::string_view name,
                                                          nlohmann::json args) {
  namespace d = run_commands_detail;
  if (!name_in(kRunCommands, name)) co_return std::unexpected(fmt::format("internal product_dispatch: unhandled {}", name));
  for (const auto& refusal : d::kLifecycleRefusals) {
    if (name == refusal.name) co_return std::unexpected(product_command_error("use-agent-run", refusal.message, refusal.hint));
  }
  if (!context.core) co_return std::unexpected(not_available_in_build(d::kGroupTitle, name));
  const core::CoreState& core = *context.core;
  try {
    if (name == "list_file_backups") {
      auto op = d::list_file_backups(core);
      co_return co_await std::move(op);
    }
    if (name == "restore_file_backup") {
      auto op = d::restore_file_backup(core, args);
      co_return co_await std::move(op);
    }
    co_return d::run_sync(core, name, args);
  } catch (const nlohmann::json::exception& error) {
    co_return std::unexpected(std::string(error.what()));
  }
}

}  // namespace hadrel::app::product_dispatch
