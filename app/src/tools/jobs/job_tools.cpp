#include <hadrel_lib/tools/jobs/job_tools.hpp>

#include <hadrel_tools_core/arg_checks/clamped_arg.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include <hadrel_lib/tools/jobs/job_registry.hpp>
#include <hadrel_lib/tools/jobs/job_status.hpp>
#include <hadrel_lib/tools/shell/shell_executors.hpp>
#include <hadrel_tools_core/types/blocking_task.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::app::jobs {

namespace job_tools_detail {

constexpr std::uint64_t kDefaultTailBytes = 4096;
constexpr std::uint64_t kDefaultWaitMs = 30'000;
constexpr auto kPlainWaitInterval = std::chrono::milliseconds(200);
constexpr auto kHeartbeatInterval = std::chrono::seconds(2);
// The longest single sleep while waiting, so that a cancelled call is seen soon.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

std::optional<std::string> job_id_of(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find("jobId");
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  return std::string(util::trim_unicode(text));
}

bool bool_arg(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return false;
  auto it = arguments.find(key);
  return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

struct Fingerprint {
  bool available = false;
  std::uintmax_t size = 0;
  std::optional<std::filesystem::file_time_type> modified;
};

Fingerprint fingerprint_of(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return {};
  Fingerprint print{true, size, std::nullopt};
  const auto modified = fs::last_write_time(path, ec);
  if (!ec) print.modified = modified;
  return print;
}

bool fingerprint_changed(const Fingerprint& a, const Fingerprint& b) {
  if (!a.available && !b.available) return false;
  if (a.available != b.available) return true;
  return a.size != b.size || a.modified != b.modified;
}

std::string_view change_word(const Fingerprint& a, const Fingerprint& b) {
  if (!a.available || !b.available) return "unavailable";
  return a.size == b.size && a.modified == b.modified ? "unchanged" : "changed";
}

// The job record a call may use, or its error output.
std::expected<JobRecord, tools_core::ToolOutput> visible_job(std::string_view job_id,
                                                             const tools_core::ToolContext& context) {
  auto record = JobRegistry::instance().lookup(job_id);
  if (!record) return std::unexpected(tools_core::tool_output_error(fmt::format("未知 job：{}", job_id)));
  if (record->session_id != context.session_id) {
    return std::unexpected(tools_core::tool_output_error("job 不属于当前会话"));
  }
  return *record;
}

tools_core::ToolOutput final_read(std::string_view job_id, const tools_core::ToolContext& context,
                                  std::uint64_t tail_bytes, std::optional<std::uint64_t> window_ended_ms,
                                  const Fingerprint& start_print) {
  auto record = visible_job(job_id, context);
  if (!record) return std::move(record.error());
  if (record->state == JobState::running && record->projection && record->projection->matches_run(context)) {
    record->projection->refresh(context, job_id, record->log_path);
  }
  const std::string tail = read_log_tail(record->log_path, tail_bytes);
  std::string text;
  if (window_ended_ms && record->state == JobState::running) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - record->started_at).count();
    const std::string_view change = change_word(start_print, fingerprint_of(record->log_path));
    text = fmt::format(
        "job {} 仍在运行（本次 wait {}ms 到时，不是失败，进程未终止）。根据任务目标和日志进展决定是否继续等待、检查状态，或保留后台服务并汇报当前结果；需要停止时仍按用户授权处理。不要把本次等待到时当作命令失败而重复启动同一任务。"
        "\n[backgroundElapsedMs: {}]\n[logChangeDuringWait: {}]\n",
        job_id, *window_ended_ms, elapsed, change);
    if (change == "unchanged") text += "本次窗口内日志无可见变化。再次长等前，结合预期用时和其他可核对的进展判断是否继续。\n";
  }
  const std::string exit_text =
      record->has_exit_code ? fmt::format("[exit code: {}]", record->exit_code) : std::string("[exit code: pending]");
  text += fmt::format("job {} {} {}\n{}\ncommand: {}\nlog: {}\n\n{}", job_id, job_state_word(record->state), exit_text,
                      shell_tool::exit_code_scope_note(record->exit_code_scope_cmd), record->command,
                      record->log_path, tail);
  return tools_core::tool_output_text(std::move(text));
}

tools_core::ToolDefinition definition_of(std::string name, std::string description, nlohmann::json schema,
                                         bool read_only, bool idempotent) {
  tools_core::ToolDefinition definition;
  definition.name = std::move(name);
  definition.description = std::move(description);
  definition.input_schema = std::move(schema);
  definition.read_only = read_only;
  definition.destructive = false;
  definition.idempotent = idempotent;
  return definition;
}

class JobOutputTool final : public tools_core::AgentTool {
 public:
  std::optional<std::uint64_t> definition_version() const override { return 0; }  // a fixed definition
  tools_core::ToolDefinition definition() const override {
    return definition_of(
        "job_output",
        "Read a background job's state, exit code, and log tail (default 4K). A successful read reports the state; "
        "verify the actual exit code and expected output. Use waitForExit=true for a finite job when you only need "
        "its final result, or wait=true to also return on new logs. When a wait window ends while the job is "
        "running, use its reported background elapsed time and log changes to decide whether to wait again or "
        "inspect progress. Keep the same jobId. Optional data writes UTF-8 stdin first. Use read_file on the log "
        "path for earlier output.",
        {{"type", "object"},
         {"properties",
          {{"data",
            {{"type", "string"},
             {"description",
              "Optional UTF-8 stdin. Written before returning the log tail. Append \\n yourself if the program reads "
              "lines."}}},
           {"jobId", {{"type", "string"}}},
           {"tailBytes", {{"type", "integer"}, {"minimum", 256}, {"maximum", 65536}}},
           {"wait",
            {{"type", "boolean"},
             {"description", "Wait for exit, new output, or waitMs. Still running returns success with the current tail."}}},
           {"waitForExit",
            {{"type", "boolean"},
             {"description",
              "Wait for exit or waitMs even if new logs arrive. Enables waiting on its own. Still running returns the "
              "current tail without stopping the job."}}},
           {"waitMs",
            {{"type", "integer"},
             {"minimum", 1},
             {"maximum", 300000},
             {"description",
              "One wait window in milliseconds, default 30000. Does not limit or terminate the underlying job."}}}}},
         {"required", nlohmann::json::array({"jobId"})}},
        true, true);
  }
  boost::asio::awaitable<tools_core::ToolOutput> execute(nlohmann::json arguments,
                                                         const tools_core::ToolContext& context) const override {
    tools_core::BlockingToolJob job = [arguments = std::move(arguments), owned = context] {
      return run_job_output(arguments, owned);
    };
    auto result = co_await tools_core::run_blocking_tool_job(std::move(job));
    if (!result) co_return tools_core::tool_output_error(result.error());
    co_return std::move(*result);
  }
};

class JobStdinTool final : public tools_core::AgentTool {
 public:
  std::optional<std::uint64_t> definition_version() const override { return 0; }  // a fixed definition
  tools_core::ToolDefinition definition() const override {
    return definition_of(
        "job_stdin",
        "向仍在运行的后台任务写入 UTF-8 stdin 的兼容工具。下一轮优先 job_output({jobId, data})（先写 stdin "
        "再取尾部输出）；行缓冲程序需带换行。",
        {{"type", "object"},
         {"properties",
          {{"data",
            {{"type", "string"}, {"description", "UTF-8 text to write. Append \\n yourself if the program reads lines."}}},
           {"jobId", {{"type", "string"}}}}},
         {"required", nlohmann::json::array({"jobId", "data"})}},
        false, false);
  }
  boost::asio::awaitable<tools_core::ToolOutput> execute(nlohmann::json arguments,
                                                         const tools_core::ToolContext& context) const override {
    co_return run_job_stdin(arguments, context);
  }
};

class JobListTool final : public tools_core::AgentTool {
 public:
  std::optional<std::uint64_t> definition_version() const override { return 0; }  // a fixed definition
  tools_core::ToolDefinition definition() const override {
    return definition_of("job_list", "列出本会话后台任务的兼容工具。已知 jobId 时优先 job_output(wait=true)，不要紧密轮询。",
                         {{"type", "object"}, {"properties", nlohmann::json::object()}}, true, true);
  }
  boost::asio::awaitable<tools_core::ToolOutput> execute(nlohmann::json,
                                                         const tools_core::ToolContext& context) const override {
    co_return run_job_list(context);
  }
};

class JobKillTool final : public tools_core::AgentTool {
 public:
  std::optional<std::uint64_t> definition_version() const override { return 0; }  // a fixed definition
  tools_core::ToolDefinition definition() const override {
    return definition_of("job_kill", "Kill a background job started by run_command(runInBackground).",
                         {{"type", "object"},
                          {"properties", {{"jobId", {{"type", "string"}}}}},
                          {"required", nlohmann::json::array({"jobId"})}},
                         false, false);
  }
  boost::asio::awaitable<tools_core::ToolOutput> execute(nlohmann::json arguments,
                                                         const tools_core::ToolContext& context) const override {
    co_return run_job_kill(arguments, context);
  }
};

}  // namespace job_tools_detail

std::string read_log_tail(const std::string& path, std::uint64_t tail_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  if (end < 0) return {};
  const auto size = static_cast<std::uint64_t>(end);
  const std::uint64_t take = std::min(size, tail_bytes);
  in.seekg(static_cast<std::streamoff>(size - take));
  std::string bytes(take, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(take))) return {};
  if (size <= tail_bytes) return util::utf8_lossy(bytes);
  std::size_t skip = 0;
  while (skip < 3 && skip < bytes.size() && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80) ++skip;
  return fmt::format("…[earlier output omitted, {} bytes total]\n", size) + util::utf8_lossy(std::string_view(bytes).substr(skip));
}

tools_core::ToolOutput run_job_output(const nlohmann::json& arguments, const tools_core::ToolContext& context) {
  using namespace job_tools_detail;
  auto job_id = job_id_of(arguments);
  if (!job_id) return tools_core::tool_output_error("缺少必填参数 jobId");
  const bool wait_for_exit = bool_arg(arguments, "waitForExit");
  const bool wait = wait_for_exit || bool_arg(arguments, "wait");
  const std::uint64_t tail_bytes = tools_core::clamped_arg(arguments, "tailBytes", kDefaultTailBytes, 256, 65536);
  const std::uint64_t wait_ms = tools_core::clamped_arg(arguments, "waitMs", kDefaultWaitMs, 1, 300'000);
  if (arguments.is_object()) {
    if (auto it = arguments.find("data"); it != arguments.end() && it->is_string() && !it->get<std::string>().empty()) {
      auto written = JobRegistry::instance().write_stdin(*job_id, context.session_id, it->get<std::string>());
      if (!written) return tools_core::tool_output_error(std::move(written.error()));
    }
  }
  if (!wait) return final_read(*job_id, context, tail_bytes, std::nullopt, {});
  auto first = visible_job(*job_id, context);
  if (!first) return std::move(first.error());
  const Fingerprint start_print = fingerprint_of(first->log_path);
  std::shared_ptr<JobStatusProjection> heartbeat =
      wait_for_exit && first->projection && first->projection->matches_run(context) ? first->projection : nullptr;
  std::optional<Clock::duration> interval;
  if (!wait_for_exit) {
    interval = kPlainWaitInterval;
  } else if (heartbeat) {
    interval = kHeartbeatInterval;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    auto record = visible_job(*job_id, context);
    if (!record) return std::move(record.error());
    std::uint64_t seen;
    {
      std::lock_guard lock(record->signals->mutex);
      seen = record->signals->settled_count;
    }
    record = visible_job(*job_id, context);
    if (!record) return std::move(record.error());
    if (record->state != JobState::running) return final_read(*job_id, context, tail_bytes, std::nullopt, start_print);
    if (!wait_for_exit && fingerprint_changed(start_print, fingerprint_of(record->log_path))) {
      return final_read(*job_id, context, tail_bytes, std::nullopt, start_print);
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return final_read(*job_id, context, tail_bytes, wait_ms, start_print);
    if (heartbeat) heartbeat->refresh(context, *job_id, record->log_path);
    Clock::time_point wake = interval ? std::min(deadline, now + *interval) : deadline;
    std::unique_lock lock(record->signals->mutex);
    while (record->signals->settled_count == seen && Clock::now() < wake) {
      if (context.cancellation.is_cancelled()) return tools_core::tool_output_error("job_output 等待被取消");
      record->signals->settled.wait_until(lock, std::min(wake, Clock::now() + kCancelPoll));
    }
    if (context.cancellation.is_cancelled()) return tools_core::tool_output_error("job_output 等待被取消");
  }
}

tools_core::ToolOutput run_job_stdin(const nlohmann::json& arguments, const tools_core::ToolContext& context) {
  using namespace job_tools_detail;
  auto job_id = job_id_of(arguments);
  if (!job_id) return tools_core::tool_output_error("缺少必填参数 jobId");
  auto data = arguments.find("data");
  if (data == arguments.end() || !data->is_string()) return tools_core::tool_output_error("缺少必填参数 data");
  std::string bytes = data->get<std::string>();
  const std::size_t size = bytes.size();
  auto written = JobRegistry::instance().write_stdin(*job_id, context.session_id, std::move(bytes));
  if (!written) return tools_core::tool_output_error(std::move(written.error()));
  return tools_core::tool_output_text(fmt::format("已写入 job {} stdin（{} 字节）", *job_id, size));
}

tools_core::ToolOutput run_job_list(const tools_core::ToolContext& context) {
  std::vector<std::string> lines;
  for (const JobRecord& record : JobRegistry::instance().list(context.session_id)) {
    lines.push_back(fmt::format("{}  {}  exit={}  pid={}  {}", record.job_id, job_state_word(record.state),
                                record.has_exit_code ? std::to_string(record.exit_code) : std::string("-"),
                                record.pid, record.command));
  }
  if (lines.empty()) return tools_core::tool_output_text("（当前会话没有后台 job）");
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n";
    text += lines[i];
  }
  return tools_core::tool_output_text(std::move(text));
}

tools_core::ToolOutput run_job_kill(const nlohmann::json& arguments, const tools_core::ToolContext& context) {
  using namespace job_tools_detail;
  auto job_id = job_id_of(arguments);
  if (!job_id) return tools_core::tool_output_error("缺少必填参数 jobId");
  auto record = visible_job(*job_id, context);
  if (!record) return std::move(record.error());
  if (record->state != JobState::running) return tools_core::tool_output_text(fmt::format("job {} 已不在运行", *job_id));
  JobRegistry::instance().terminate(*job_id, context.session_id);
  return tools_core::tool_output_text(fmt::format("已终止 job {}", *job_id));
}

std::shared_ptr<tools_core::AgentTool> make_job_output_tool() {
  return std::make_shared<job_tools_detail::JobOutputTool>();
}
std::shared_ptr<tools_core::AgentTool> make_job_stdin_tool() { return std::make_shared<job_tools_detail::JobStdinTool>(); }
std::shared_ptr<tools_core::AgentTool> make_job_list_tool() { return std::make_shared<job_tools_detail::JobListTool>(); }
std::shared_ptr<tools_core::AgentTool> make_job_kill_tool() { return std::make_shared<job_tools_detail::JobKillTool>(); }

std::vector<std::shared_ptr<tools_core::AgentTool>> make_job_tools() {
  return {make_job_output_tool(), make_job_list_tool(), make_job_kill_tool(), make_job_stdin_tool()};
}

}  // namespace hadrel::app::jobs
