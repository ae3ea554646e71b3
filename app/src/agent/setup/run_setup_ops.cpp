#include <hadrel_lib/agent/setup/run_setup_ops.hpp>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_lib/boot/stale_job_files.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_agent_core/sandbox/path_rules.hpp>
#include <hadrel_credentials/local_credentials.hpp>
#include <hadrel_db/db_bridge.hpp>
#include <hadrel_product_shell/velmora/model_list.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_repos/providers_repo.hpp>

#include <algorithm>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {
namespace run_setup_ops_detail {

namespace fs = std::filesystem;

struct ArchivedOutput {
  fs::path path;
  fs::file_time_type written;
  std::uint64_t bytes = 0;
};

void collect_session_outputs(const fs::path& dir, fs::file_time_type now) {
  std::vector<ArchivedOutput> kept;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    std::error_code skip;
    if (!it->is_regular_file(skip)) continue;
    const auto written = it->last_write_time(skip);
    if (skip) continue;
    if (now - written > kToolOutputMaxAge) {
      fs::remove(it->path(), skip);
      continue;
    }
    const auto bytes = it->file_size(skip);
    if (!skip) kept.push_back({it->path(), written, bytes});
  }
  std::uint64_t total = 0;
  for (const auto& file : kept) total += file.bytes;
  if (total <= kToolOutputSessionBytes) return;
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.written < b.written; });
  for (const auto& file : kept) {
    if (total <= kToolOutputSessionBytes) break;
    std::error_code skip;
    if (fs::remove(file.path, skip)) total -= file.bytes;
  }
}

boost::asio::awaitable<void> tool_output_gc_body(fs::path storage_root) {
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto job = [root = std::move(storage_root)] { collect_tool_output_garbage(root); };
  auto cleaning = db::run_db_job(std::move(job));
  co_await std::move(cleaning);
}

}  // namespace run_setup_ops_detail

using namespace run_setup_ops_detail;

RunModeClass run_mode_class(std::string_view permission_mode, std::string_view run_mode, bool restricted) {
  if (run_mode == "plan") return RunModeClass::plan;
  if (restricted) return RunModeClass::restricted;
  if (permission_mode == "auto") return RunModeClass::auto_;
  return RunModeClass::standard;
}

const std::vector<std::string_view>& memory_store_entries() {
  static const std::vector<std::string_view> names = {"items", "entities", "projects", "_inbox",    "_history",
                                                       "_trash", ".index",  ".state",   "MEMORY.md", ".memory.toml"};
  return names;
}

void grant_memory_store_paths(agent_core::GuardedPathList& grants, const fs::path& storage_root) {
  for (const auto name : memory_store_entries()) agent_core::add_user_path_grant(grants, (storage_root / name).string());
}

void grant_user_context_paths(agent_core::GuardedPathList& grants, const fs::path& storage_root,
                              std::string_view session_id) {
  const fs::path dir = storage_root / "sessions" / std::string(session_id);
  agent_core::add_user_path_grant(grants, (dir / "user-context.jsonl").string());
  agent_core::add_user_path_grant(grants, (dir / "user-context.jsonl.tmp").string());
}

void collect_tool_output_garbage(const fs::path& storage_root, fs::file_time_type now) {
  std::error_code error;
  for (fs::directory_iterator it(storage_root / "sessions", error), end; !error && it != end; it.increment(error)) {
    std::error_code skip;
    if (it->is_directory(skip)) collect_session_outputs(it->path() / "tool-outputs", now);
  }
}

std::expected<std::uint64_t, util::SpawnError> spawn_tool_output_gc(util::TaskSpawner& spawner, fs::path storage_root) {
  return spawner.spawn(std::string(kToolOutputGcTask), std::nullopt, std::nullopt, 0,
                       tool_output_gc_body(std::move(storage_root)));
}

void start_run_housekeeping(const fs::path& storage_root, std::optional<util::TaskSpawner> spawner) {
  // Without a storage root the relative "sessions" would be the working directory's.
  if (storage_root.empty()) return;
  if (spawner) {
    if (auto refused = spawn_tool_output_gc(*spawner, storage_root); !refused) {
      util::write_stderr_line(std::string(kToolOutputGcRefused) + std::string(util::spawn_error_message(refused.error())));
    }
  }
  remove_stale_job_pid_files(storage_root / "sessions");
}

std::vector<std::string> recent_user_texts(const std::vector<repos::MessageRecord>& messages, std::size_t limit,
                                           const std::optional<std::string>& excluded) {
  std::vector<std::string> out;
  for (auto it = messages.rbegin(); it != messages.rend() && out.size() < limit; ++it) {
    if (!agent_core::is_user_authored_message(it->role, it->source, it->content)) continue;
    if (excluded && it->content == *excluded) continue;
    out.push_back(it->content);
  }
  return out;
}

std::vector<std::string> load_velmora_model_ids() {
  const auto key = credentials::local_credential_get(repos::kGatewayProviderId);
  if (!key || key->empty()) return {};
  const auto cached = product_shell::velmora::velmora_model_cache_get(*key);
  if (!cached) return {};
  std::vector<std::string> ids;
  ids.reserve(cached->size());
  for (const auto& entry : *cached) ids.push_back(entry.id);
  return ids;
}

std::set<std::string> collect_run_tool_call_keys(const std::vector<repos::ToolCall>& tool_calls,
                                                 const std::vector<repos::MessageRecord>& messages,
                                                 std::string_view run_id) {
  std::set<std::string> keys;
  for (const auto& call : tool_calls) keys.insert(call.id);
  for (const auto& message : messages) {
    if (!message.run_id || *message.run_id != run_id || !message.tool_calls) continue;
    for (const auto& call : *message.tool_calls) keys.insert(call.id);
  }
  return keys;
}

bool is_run_tool_record(std::string_view run_id, const PendingRecordRef& record) {
  return record.kind == "tool" && record.run_id && *record.run_id == run_id;
}

}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
