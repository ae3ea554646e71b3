#include <hadrel_lib/agent/run/failure_ledger_follow_up.hpp>

#include <charconv>

#include <nlohmann/json.hpp>

#include <hadrel_lib/agent/run/failure_ledger.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run {
namespace failure_follow_up_detail {

constexpr std::size_t kStructuredResultLimit = 65536;

struct AddedKey {
  FailureKind kind;
  std::string key;
  std::optional<std::int32_t> exit_code;
};

std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::string> path_argument(std::string_view argument_text) {
  const auto arguments = nlohmann::json::parse(argument_text, nullptr, false);
  if (!arguments.is_object()) return std::nullopt;
  return string_member(arguments, "path");
}

// A failure that says it will not pass on retry, with its code and retry condition.
std::optional<AddedKey> structured_failure(const RegularTaskState& state, std::string_view tool_name,
                                           std::string_view argument_text, std::string_view result_text) {
  if (result_text.size() > kStructuredResultLimit) return std::nullopt;
  const auto result = nlohmann::json::parse(result_text, nullptr, false);
  if (!result.is_object()) return std::nullopt;
  auto retryable = result.find("retryable");
  if (retryable == result.end() || !retryable->is_boolean() || retryable->get<bool>()) return std::nullopt;
  auto code = string_member(result, "code");
  auto condition = string_member(result, "retryCondition");
  if (!code || !condition) return std::nullopt;
  auto started = result.find("executionStarted");
  auto runtime_key = string_member(result, "runtimeKey");
  if (string_member(result, "errorCategory") == "resource_unavailable" && started != result.end() &&
      started->is_boolean() && !started->get<bool>() && runtime_key) {
    return AddedKey{FailureKind::runtime_resource, runtime_resource_key(tool_name, *code, *condition, *runtime_key), {}};
  }
  return AddedKey{FailureKind::structured, structured_failure_key(tool_name, argument_text, state.run.work_dir), {}};
}

// The key the call adds, after removing what its success clears.
std::optional<AddedKey> apply_rules(RegularTaskState& state, FailureLedger& ledger, std::string_view tool_name,
                                    std::string_view argument_text, bool failed, std::string_view result_text) {
  const std::string& session = state.run.session_id;
  const std::string& work_dir = state.run.work_dir;
  if (!failed) ledger.remove(session, structured_failure_key(tool_name, argument_text, work_dir));
  if (failed) {
    if (auto structured = structured_failure(state, tool_name, argument_text, result_text)) return structured;
  }
  if (tool_name == "read_file") {
    auto path = path_argument(argument_text);
    if (!path) return std::nullopt;
    std::string key = path_not_found_key(*path, work_dir);
    const bool missing = result_text.find("不存在：") != std::string_view::npos ||
                         result_text.find("No such file") != std::string_view::npos;
    if (failed && missing) return AddedKey{FailureKind::path_not_found, std::move(key), {}};
    if (!failed) ledger.remove(session, key);
    return std::nullopt;
  }
  if (tool_name == "write_file" || tool_name == "apply_edit") {
    if (auto path = path_argument(argument_text); path && !failed) ledger.remove(session, path_not_found_key(*path, work_dir));
    return std::nullopt;
  }
  if (tool_name == "run_command") {
    const auto arguments = nlohmann::json::parse(argument_text, nullptr, false);
    auto command = arguments.is_object() ? string_member(arguments, "command") : std::nullopt;
    if (!command) return std::nullopt;
    std::string key = command_failure_key(*command, work_dir);
    const auto exit_code = command_exit_code(result_text);
    if (failed || (exit_code && *exit_code != 0)) return AddedKey{FailureKind::command, std::move(key), exit_code};
    ledger.remove(session, key);
  }
  return std::nullopt;
}

// A result that is JSON keeps its form; the reminder then goes to the notes.
bool is_json_text(std::string_view text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  return !parsed.is_discarded();
}

}  // namespace failure_follow_up_detail

std::optional<std::int32_t> command_exit_code(std::string_view result_text) {
  constexpr std::string_view kMarker = "[exit code: ";
  const auto start = result_text.find(kMarker);
  if (start == std::string_view::npos) return std::nullopt;
  const auto value_start = start + kMarker.size();
  const auto end = result_text.find(']', value_start);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view value = util::trim_unicode(result_text.substr(value_start, end - value_start));
  std::int32_t code = 0;
  const auto [last, error] = std::from_chars(value.data(), value.data() + value.size(), code);
  if (error != std::errc{} || last != value.data() + value.size()) return std::nullopt;
  return code;
}

void update_failure_ledger(RegularTaskState& state, std::string_view tool_name, std::string_view argument_text,
                           bool failed, std::string& result_text, bool repeat_noted) {
  using namespace failure_follow_up_detail;
  FailureLedger& ledger = state.failure_ledger ? *state.failure_ledger : FailureLedger::shared();
  auto added = apply_rules(state, ledger, tool_name, argument_text, failed, result_text);
  if (!added) return;
  const bool seen_before = ledger.add(state.run.session_id, added->key);
  if (!seen_before || repeat_noted) return;
  std::string reminder = failure_reminder(added->kind, added->exit_code);
  if (is_json_text(result_text)) {
    state.system_notes.push_back(std::move(reminder));
  } else {
    result_text += "\n\n";
    result_text += reminder;
  }
}

}  // namespace hadrel::app::agent_run
