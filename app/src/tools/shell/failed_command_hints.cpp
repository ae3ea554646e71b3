#include <hadrel_lib/tools/shell/failed_command_hints.hpp>

#include <array>
#include <vector>

#include <fmt/format.h>

#include <hadrel_agent_core/sandbox/sandbox_messages.hpp>
#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>
#include <hadrel_agent_core/shell/failure_hints.hpp>
#include <hadrel_lib/provision/runtime_text.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::shell_tool {

namespace failed_command_hints_detail {

constexpr std::string_view kHintMarker = "tolvane-shell-hint";

struct ToolHint {
  std::string_view name;
  std::string_view hint;
};

constexpr std::string_view kSedAwk = "改用 python -c / apply_edit / cut+tr（简单场景）；不要改写为 PowerShell，除非任务是 OS 专属。";
constexpr std::string_view kWhich =
    "不要用 which/where 判断没装。直接 `python --version` / `node --version` / `pandoc --version` / `uv --version`；或读 "
    "HADREL_*_BIN / PYTHON_BIN / NODE_BIN / PANDOC_BIN。";
constexpr std::string_view kCurl = "用 web_fetch 工具；或系统已装的 curl（非 Coreutils）。";
constexpr std::string_view kArchive = "用 python 标准库，或系统 tar / Expand-Archive（OS 专属时可 PowerShell）。";
constexpr std::string_view kChmod = "Windows 上通常无对应语义；特殊权限用 PowerShell 仅当任务明确需要。";
constexpr std::string_view kShell = "不打包 shell；写单行 Unix 工具或 python，勿依赖 bash 脚本。";
constexpr std::string_view kRg = "用 grep / find（Coreutils 白名单）。";
constexpr std::string_view kTree = "用 ls -la 或 find . -print；或 list_dir 工具。";
constexpr std::string_view kPager = "用 cat / head / tail 或 read_file。";
constexpr std::string_view kDiff = "用 python 对比或专用文件工具。";
constexpr std::string_view kProcess = "进程管理属 OS 专属，可用 PowerShell/tasklist（明确需要时）。";
constexpr std::string_view kSystemPackages =
    "该 Unix 工具不在 Windows Coreutils 白名单；改用 python / 专用工具；仅 OS 专属才 PowerShell/cmd。";

// Searched in this order.
constexpr std::array<ToolHint, 29> kNonCoreutilsTools = {{
    {"sed", kSedAwk},     {"awk", kSedAwk},   {"which", kWhich},   {"curl", kCurl},  {"wget", kCurl},
    {"tar", kArchive},    {"unzip", kArchive}, {"zip", kArchive},  {"gzip", kArchive}, {"gunzip", kArchive},
    {"chmod", kChmod},    {"chown", kChmod},  {"chgrp", kChmod},   {"bash", kShell}, {"sh", kShell},
    {"zsh", kShell},      {"rg", kRg},        {"fd", kRg},         {"tree", kTree},  {"less", kPager},
    {"more", kPager},     {"diff", kDiff},    {"sudo", kSystemPackages}, {"apt", kSystemPackages},
    {"yum", kSystemPackages}, {"brew", kSystemPackages}, {"kill", kProcess}, {"ps", kProcess}, {"top", kProcess},
}};

constexpr std::array<std::string_view, 53> kCoreutilsAllowList = {
    "ls",       "cat",     "head",     "tail",  "touch",  "mkdir",  "rmdir",  "cp",       "mv",       "rm",
    "pwd",      "dirname", "basename", "realpath", "readlink", "ln",  "unlink", "mktemp",   "grep",     "find",
    "xargs",    "sort",    "uniq",     "cut",   "tr",     "wc",     "tee",    "split",    "join",     "paste",
    "echo",     "printf",  "yes",      "true",  "false",  "test",   "sha256sum", "md5sum", "base64",   "df",
    "du",       "date",    "sleep",    "hostname", "nproc", "arch", "env",    "printenv", "stat",     "seq",
    "nl",       "tac",     "truncate"};

constexpr std::string_view kCompatQuoting =
    "嵌套引号在 Windows 链式命令里易被 cmd 撕毁。请 write_file 写成脚本后执行 `python work/x.py` / `node work/x.js`；避免 "
    "`ls && python -c \"...\"` 长链内联。";
constexpr std::string_view kCompatPath =
    "路径/引号语法不被 cmd 接受。默认已在 work_dir，尽量用相对路径；少 `cd` 超长中文绝对路径；路径空格/括号加引号。";
constexpr std::string_view kCompatHeredoc = "不支持 bash heredoc（`python - <<'PY'`）。请 write_file 后 `python path.py`。";
constexpr std::string_view kCompatStart =
    "后台 start / 起本地 HTTP 服务常被拒绝或卡满超时。验收 HTML 请用 browser_open 或 read_file，勿 python -m http.server。";

constexpr std::string_view kSkillScriptLine = "[next] skill_script: 脚本在技能包内，不要在工作区再造一份 skills/";
constexpr std::string_view kSkillScriptText = "脚本在技能包内，不要在工作区再造一份 skills/";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) { return util::ascii_lower(a) == util::ascii_lower(b); }

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_bare_word_char(char c) noexcept {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '_';
}
bool is_blank_char(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string append_line(std::string text, std::string_view line) {
  text += '\n';
  text += line;
  return text;
}

// Rule 1: the name after "unknown program", quoted or bare.
std::optional<std::string> name_after_unknown_program(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    if (c == '"' || c == '\'' || c == '`') {
      const std::size_t close = rest.find(c, i + 1);
      const std::string_view inner = util::trim_unicode(
          close == std::string_view::npos ? rest.substr(i + 1) : rest.substr(i + 1, close - i - 1));
      if (provision::plausible_tool_name(inner)) return std::string(inner);
      if (close == std::string_view::npos) return std::nullopt;
      i = close;  // the closing quote may open the next quoted name
      continue;
    }
    if (is_ascii_letter(c)) {
      std::size_t end = i;
      while (end < rest.size() && is_bare_word_char(rest[end])) ++end;
      const std::string_view word = rest.substr(i, end - i);
      const std::string lowered = util::ascii_lower(word);
      if (provision::plausible_tool_name(word) && lowered != "unknown" && lowered != "program") return std::string(word);
      i = end;
      continue;
    }
    ++i;
  }
  return std::nullopt;
}

// Rule 4: the last word before "command not found".
std::optional<std::string> name_before_command_not_found(std::string_view before) {
  while (!before.empty() && (is_blank_char(before.back()) || before.back() == ':')) before.remove_suffix(1);
  std::size_t start = before.size();
  while (start > 0 && !is_blank_char(before[start - 1])) --start;
  const std::string_view word = provision::trim_to_name_edges(before.substr(start));
  if (provision::plausible_tool_name(word)) return std::string(word);
  return std::nullopt;
}

std::optional<std::string> name_from_output(std::string_view text, std::string_view lowered) {
  if (const auto at = lowered.find("unknown program"); at != std::string_view::npos) {
    if (auto name = name_after_unknown_program(text.substr(at + 15))) return name;
  }
  if (const auto at = lowered.find("is not recognized"); at != std::string_view::npos) {
    if (auto name = provision::name_before_phrase(text.substr(0, at))) return name;
  }
  if (const auto at = lowered.find("不是内部或外部命令"); at != std::string_view::npos) {
    if (auto name = provision::name_before_phrase(text.substr(0, at))) return name;
  }
  if (const auto at = lowered.find("command not found"); at != std::string_view::npos) {
    if (auto name = name_before_command_not_found(text.substr(0, at))) return name;
  }
  return std::nullopt;
}

std::string_view strip_surrounding(std::string_view word, char quote) {
  while (!word.empty() && word.front() == quote) word.remove_prefix(1);
  while (!word.empty() && word.back() == quote) word.remove_suffix(1);
  return word;
}

// The program word of the command: environment assignments skipped, quotes,
// directories and a final ".exe" removed.
std::optional<std::string> program_word(std::string_view command) {
  std::string_view rest = util::trim_unicode(command);
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_blank_char(rest[end])) ++end;
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    while (!rest.empty() && is_blank_char(rest.front())) rest.remove_prefix(1);
    if (word.empty() || (contains(word, "=") && !word.starts_with('-'))) continue;
    word = strip_surrounding(strip_surrounding(word, '"'), '\'');
    if (const auto sep = word.find_last_of("/\\"); sep != std::string_view::npos) word = word.substr(sep + 1);
    if (word.ends_with(".exe")) word.remove_suffix(4);
    if (!word.empty()) return std::string(word);
  }
  return std::nullopt;
}

std::optional<std::string> missing_tool_line(std::string_view command, std::string_view text, std::string_view lowered) {
  const bool not_found = contains(lowered, "unknown program") ||
                         contains(lowered, "not recognized as an internal or external command") ||
                         contains(lowered, "is not recognized") || contains(lowered, "不是内部或外部命令") ||
                         contains(lowered, "command not found");
  std::optional<std::string> name = name_from_output(text, lowered);
  if (!name) name = program_word(command);
  if (!name) return std::nullopt;
  std::string key = util::ascii_lower(*name);
  if (key.ends_with(".exe")) key.resize(key.size() - 4);
  for (const ToolHint& tool : kNonCoreutilsTools) {
    if (ascii_equal_ignoring_case(key, tool.name)) {
      return fmt::format("[{}] `{}` 不在 Windows Coreutils 白名单。{}", kHintMarker, *name, tool.hint);
    }
  }
  if (!not_found) return std::nullopt;
  bool allow_listed = key == "[";
  for (const std::string_view tool : kCoreutilsAllowList) allow_listed = allow_listed || key == tool;
  if (allow_listed) {
    return fmt::format(
        "[{}] Coreutils 工具 `{}` 未能作为命令启动（供给/ PATH 异常？）。可重试或检查 runtimes/coreutils；勿改写为 PowerShell "
        "除非 OS 专属。",
        kHintMarker, *name);
  }
  std::string list;
  for (const std::string_view tool : kCoreutilsAllowList) {
    if (!list.empty()) list += ' ';
    list += tool;
  }
  return fmt::format("[{}] `{}` 无法作为命令执行，且不在 Coreutils 白名单。改用 python / 专用工具；仅 OS 专属才 PowerShell/cmd。可用：{}",
                     kHintMarker, *name, list);
}

std::optional<std::string_view> compatibility_hint(std::string_view command, std::string_view text,
                                                   std::string_view lowered) {
  const std::string lowered_command = util::ascii_lower(command);
  const bool inline_code = contains(lowered_command, "python -c") || contains(lowered_command, "node -e");
  const bool quoting = contains(lowered, "unterminated string") || (contains(lowered, "syntaxerror") && inline_code);
  const bool path_syntax = contains(text, "文件名、目录名或卷标语法不正确") ||
                           contains(lowered, "the filename, directory name, or volume label syntax is incorrect");
  const bool heredoc = (contains(text, "此时不应有") && contains(command, "<<")) || contains(lowered, "heredoc");
  const bool background_start =
      contains(lowered, "access is denied") && (contains(lowered, "start ") || contains(lowered_command, "start "));
  if (quoting || (contains(command, "&&") && inline_code &&
                  (contains(lowered, "syntaxerror") || contains(lowered, "unterminated")))) {
    return kCompatQuoting;
  }
  if (path_syntax) return kCompatPath;
  if (heredoc) return kCompatHeredoc;
  if (background_start) return kCompatStart;
  return std::nullopt;
}

bool kind_may_point_at_office_skill(agent_core::ShellFailureKind kind) {
  using K = agent_core::ShellFailureKind;
  return kind == K::missing_python_module || kind == K::missing_node_module || kind == K::python_dash_c ||
         kind == K::heredoc || kind == K::syntax_error || kind == K::script_exception || kind == K::windows_cmd_quote;
}

std::string next_step_hint(std::string text, const FailedCommand& failed, const OfficeSkillLookup& skills) {
  std::string failure_text = text;
  failure_text += '\n';
  failure_text += failed.stdout_text;
  failure_text += '\n';
  failure_text += failed.stderr_text;
  const agent_core::ShellFailureKind kind =
      agent_core::classify_shell_failure(failed.command, failure_text, failed.exit_code);
  if (kind_may_point_at_office_skill(kind) && !contains(text, "[next] office_skill:") &&
      !(skills.skill_of_script && skills.skill_of_script(failed.command))) {
    if (auto reference = skills.path_reference ? skills.path_reference(failed.command) : std::nullopt) {
      text = append_line(std::move(text),
                         fmt::format("[next] office_skill: 命令点了 `{0}` 的路径（{1}），且不是该技能脚本。不要再改 python "
                                     "-c、&& 链或自写生成器重试。若 `{0}` 已安装，先 use_skill；否则 discover_extensions "
                                     "scope=zumira，query 用精确 id。搜到或装上不等于完成。",
                                     reference->first, reference->second));
      return append_skill_script_hint(std::move(text), failed.command);
    }
  }
  if (contains(text, "[next]")) return text;
  const std::string_view hint = agent_core::failure_hint(kind);
  if (!hint.empty() && !contains(text, hint)) text = append_line(std::move(text), hint);
  return append_skill_script_hint(std::move(text), failed.command);
}

std::string sandbox_note(std::string text, const FailedCommand& failed) {
  if (contains(text, "[sandbox: file access denied under ") || contains(text, "[sandbox: runner failed under ")) {
    return text;
  }
  std::string probe = text;
  probe += '\n';
  probe += failed.stdout_text;
  probe += '\n';
  probe += failed.stderr_text;
  switch (agent_core::classify_sandbox_failure(probe)) {
    case agent_core::SandboxFailureClass::access_denied:
      return agent_core::sandbox_denied_message(text, failed.sandbox_mode);
    case agent_core::SandboxFailureClass::runner_failed:
      return agent_core::sandbox_runner_failed_message(text, failed.sandbox_mode);
    case agent_core::SandboxFailureClass::none:
      break;
  }
  return text;
}

}  // namespace failed_command_hints_detail

std::string append_skill_script_hint(std::string text, std::string_view command) {
  using namespace failed_command_hints_detail;
  const std::string lowered = util::ascii_lower(command);
  if ((contains(lowered, "skills/") || contains(lowered, "skills\\")) && !contains(text, kSkillScriptText)) {
    text = append_line(std::move(text), kSkillScriptLine);
  }
  return text;
}

std::string append_failure_hint(std::string text, const FailedCommand& failed, const OfficeSkillLookup& skills) {
  using namespace failed_command_hints_detail;
  std::string output(failed.stdout_text);
  output += '\n';
  output += failed.stderr_text;
  const std::string lowered = util::ascii_lower(output);
  if (!contains(text, kHintMarker)) {
    if (auto line = missing_tool_line(failed.command, output, lowered)) text = append_line(std::move(text), *line);
  }
  if (!contains(text, "compat:")) {
    if (auto hint = compatibility_hint(failed.command, output, lowered)) {
      const std::string line = fmt::format("[{}] compat: {}", kHintMarker, *hint);
      if (!contains(text, line)) text = append_line(std::move(text), line);
    }
  }
  text = next_step_hint(std::move(text), failed, skills);
  return sandbox_note(std::move(text), failed);
}

}  // namespace hadrel::app::shell_tool
