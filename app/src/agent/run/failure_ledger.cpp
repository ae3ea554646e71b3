#include <hadrel_lib/agent/run/failure_ledger.hpp>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace hadrel::app::agent_run {
namespace failure_ledger_detail {

// Parts of a key are joined with a unit separator, which no argument carries unescaped.
constexpr char kSeparator = '\x1f';

std::string join_key(std::string_view kind, std::initializer_list<std::string_view> parts) {
  std::string key(kind);
  for (std::string_view part : parts) {
    key += kSeparator;
    key += part;
  }
  return key;
}

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace failure_ledger_detail

FailureLedger& FailureLedger::shared() {
  static FailureLedger ledger;
  return ledger;
}

bool FailureLedger::add(std::string_view session_id, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto session = sessions_.find(session_id);
  if (session == sessions_.end()) session = sessions_.emplace(std::string(session_id), std::set<std::string>{}).first;
  return !session->second.insert(key).second;
}

void FailureLedger::remove(std::string_view session_id, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto session = sessions_.find(session_id);
  if (session == sessions_.end()) return;
  session->second.erase(key);
  if (session->second.empty()) sessions_.erase(session);
}

bool FailureLedger::contains(std::string_view session_id, const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto session = sessions_.find(session_id);
  return session != sessions_.end() && session->second.contains(key);
}

std::string normalize_failed_command(std::string_view command) {
  std::string out;
  bool blank = false;
  for (char c : command) {
    if (failure_ledger_detail::is_blank_char(c)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string command_failure_key(std::string_view command, std::string_view work_dir) {
  return failure_ledger_detail::join_key("command", {normalize_failed_command(command), work_dir});
}

std::string path_not_found_key(std::string_view path, std::string_view work_dir) {
  std::filesystem::path resolved(path);
  if (resolved.is_relative() && !work_dir.empty()) resolved = std::filesystem::path(work_dir) / resolved;
  return failure_ledger_detail::join_key("path", {resolved.lexically_normal().generic_string()});
}

std::string runtime_resource_key(std::string_view tool_name, std::string_view code, std::string_view retry_condition,
                                 std::string_view runtime_key) {
  return failure_ledger_detail::join_key("runtime", {tool_name, code, retry_condition, runtime_key});
}

std::string structured_failure_key(std::string_view tool_name, std::string_view argument_text,
                                   std::string_view work_dir) {
  // Parsed arguments compare regardless of spacing and member order.
  const auto parsed = nlohmann::json::parse(argument_text, nullptr, false);
  const std::string arguments = parsed.is_discarded() ? std::string(argument_text) : parsed.dump();
  return failure_ledger_detail::join_key("structured", {tool_name, arguments, work_dir});
}

std::string failure_reminder(FailureKind kind, std::optional<std::int32_t> exit_code) {
  switch (kind) {
    case FailureKind::command: {
      const std::string code = !exit_code ? "非0" : *exit_code < 0 ? "?" : std::to_string(*exit_code);
      return fmt::format(
          "[失败提醒] 相同命令参数此前执行失败（本次 exit {}）。此提醒不证明输入文件或环境未变；若已修复输入文件，"
          "可按原命令重跑验证，否则先检查输入或环境。请以本次具体错误为准。",
          code);
    }
    case FailureKind::path_not_found:
      return "[失败提醒] 该路径此前已读失败（不存在）。请先确认路径或创建文件。";
    case FailureKind::runtime_resource:
      return "[失败提醒] 同一运行时资源条件再次返回失败，本次业务命令仍未启动。更换脚本或命令参数不代表运行时已就绪；"
             "请查看本次回执的 retryCondition 和 nextTool，查询状态后再决定下一步。不要把未启动当成脚本执行失败。";
    case FailureKind::structured:
      return "[失败提醒] 该工具以相同参数再次返回结构化失败。请核对本次回执的 retryCondition 和 nextTool，"
             "结合输入或资源状态的实际变化决定是否重试。此提醒不阻止执行，也不替你判断任务是否结束。";
  }
  return {};
}

}  // namespace hadrel::app::agent_run
