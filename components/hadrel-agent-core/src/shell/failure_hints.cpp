#include <hadrel_agent_core/shell/failure_hints.hpp>

#include <charconv>
#include <initializer_list>
#include <vector>

#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace failure_hints_detail {

using K = ShellFailureKind;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool has_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (has(text, part)) return true;
  }
  return false;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> blank_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank_char(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank_char(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Split at white space and at single and double quotes.
std::vector<std::string_view> quote_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (is_blank_char(text[i]) || text[i] == '\'' || text[i] == '"')) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank_char(text[i]) && text[i] != '\'' && text[i] != '"') ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

std::string_view last_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string_view trim_chars(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A: references the Python variable.
bool references_python_variable(std::string_view command) {
  return has_any(command, {"$env:HADREL_PYTHON_BIN", "$env:PYTHON_BIN", "%HADREL_PYTHON_BIN%", "%PYTHON_BIN%"});
}

// B: a Python program name.
bool is_python_word(std::string_view word) {
  std::string name = util::ascii_lower(last_component(word));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name == "py" || name == "python" || name == "python3" || (name.size() > 7 && name.starts_with("python3."));
}

// C: invokes Python.
bool invokes_python(std::string_view command) {
  if (references_python_variable(command)) return true;
  std::string_view text = command;
  while (!text.empty() && is_blank_char(text.front())) text.remove_prefix(1);
  if (text.empty()) return false;
  std::string_view program;
  if (text.front() == '"' || text.front() == '\'') {
    const auto close = text.find(text.front(), 1);
    program = close == std::string_view::npos ? text.substr(1) : text.substr(1, close - 1);
  } else {
    const auto words = blank_words(text);
    program = words.empty() ? std::string_view() : words.front();
  }
  return is_python_word(program);
}

// D: the name that the output reports as not found.
std::optional<std::string> not_found_name(std::string_view output) {
  static constexpr std::string_view kMarkers[] = {" 不是内部或外部命令", " is not recognized as an internal or external command",
                                                  ": command not found", ": not found"};
  for (std::string_view line : lines_of(output)) {
    for (std::string_view marker : kMarkers) {
      const auto at = line.find(marker);
      if (at == std::string_view::npos) continue;
      std::string_view before = line.substr(0, at);
      if (marker == ": not found" && !has(before, ": ")) continue;
      if (marker.front() == ':') {
        if (auto cut = before.rfind(": "); cut != std::string_view::npos) before = before.substr(cut + 2);
      }
      const std::string_view name = trim_chars(util::trim_unicode(before), "'\"");
      if (!name.empty()) return std::string(name);
    }
  }
  return std::nullopt;
}

// F: a missing entry script.
bool missing_entry_script(std::string_view output) {
  const auto at = output.find("Cannot find module");
  if (at == std::string_view::npos) return false;
  const std::string_view rest = output.substr(at + 18);
  std::string_view name;
  bool found = false;
  for (char quote : {'\'', '"'}) {
    const auto open = rest.find(quote);
    if (open == std::string_view::npos) continue;
    const auto close = rest.find(quote, open + 1);
    if (close == std::string_view::npos) continue;
    name = util::trim_unicode(rest.substr(open + 1, close - open - 1));
    found = true;
    break;
  }
  if (!found || name.empty()) return false;
  if (has(name, "/") || has(name, "\\")) return true;
  const std::string lower = util::ascii_lower(name);
  for (std::string_view ext : {".js", ".mjs", ".cjs", ".ts", ".json"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

// I: the output names a missing input file (not a script).
bool names_missing_input(std::string_view output) {
  for (std::string_view line : lines_of(output)) {
    const std::string lower = util::ascii_lower(line);
    if (!has(line, "系统找不到指定的") &&
        !has_any(lower, {"filenotfounderror", "no such file or directory", "cannot find path", "cannot find the file",
                         "cannot find the path"})) {
      continue;
    }
    for (char quote : {'\'', '"'}) {
      std::size_t from = 0;
      for (;;) {
        const auto open = line.find(quote, from);
        if (open == std::string_view::npos) break;
        const auto close = line.find(quote, open + 1);
        if (close == std::string_view::npos) break;
        const std::string_view piece = util::trim_unicode(line.substr(open + 1, close - open - 1));
        from = close + 1;
        if (!has(piece, "/") && !has(piece, "\\") && !has(piece, ".")) continue;
        const std::string last = util::ascii_lower(last_component(piece));
        for (std::string_view ext : {".py", ".js", ".mjs", ".cjs", ".sh", ".ps1", ".bat", ".cmd"}) {
          if (last.ends_with(ext)) return false;
        }
        return true;
      }
    }
  }
  return false;
}

// S: looks like a script run.
bool looks_like_script_run(std::string_view command) {
  const auto words = blank_words(command);
  if (!words.empty()) {
    const std::string_view first = words.front();
    if (has(first, "/")) return true;
    if (first.size() >= 3 && (first.ends_with(".py") || first.ends_with(".js") || first.ends_with(".sh"))) return true;
  }
  return has_any(command, {".py", ".js", "scripts/"});
}

// J: a skill audit report.
bool skill_audit_report(std::string_view command, std::string_view lowered_output) {
  if (!has(lowered_output, "\"errors\"")) return false;
  for (std::string_view piece : quote_pieces(command)) {
    const std::string_view last = last_component(piece);
    if (last.starts_with("audit_") && last.ends_with(".py")) return true;
  }
  return false;
}

// K: runs a skill script.
bool runs_skill_script(std::string_view command) {
  if (!invokes_python(command)) return false;
  for (std::string_view word : blank_words(command)) {
    if (word == "-c") return false;
  }
  if (has_any(command, {"skills/", "skills\\", "HADREL_SKILLS_DIR"})) return true;
  for (std::string_view piece : quote_pieces(command)) {
    const std::string_view last = last_component(piece);
    for (std::string_view script : {"edit_pptx.py", "edit_docx.py", "edit_xlsx.py", "create_pptx.py", "create_docx.py",
                                    "create_xlsx.py", "render_pptx.py"}) {
      if (last == script) return true;
    }
  }
  return false;
}

// W: Windows and Unix habits mixed.
bool windows_unix_mix(std::string_view command, std::string_view output, std::string_view lowered_output) {
  if (has(command, "<<")) return false;
  const std::string lowered_command = util::ascii_lower(command);
  if (lowered_command.starts_with("get-childitem ") || lowered_command.starts_with("gci ")) {
    bool unix_flag = false;
    for (std::string_view word : blank_words(command)) {
      if (word == "-la" || word == "-al" || word == "-lah" || word == "-alh") unix_flag = true;
    }
    if (unix_flag && (has(output, "找不到与参数名称") || has(lowered_output, "parameter cannot be found"))) return true;
  }
  return has(command, "&&") && has_any(output, {"此时不应有", "ParserError", "InvalidEndOfLine"});
}

}  // namespace failure_hints_detail

std::string_view failure_kind_name(ShellFailureKind kind) noexcept {
  static constexpr std::string_view kNames[] = {
      "missing_python_module", "missing_node_module", "command_not_found", "managed_python_unavailable",
      "no_such_file",          "missing_input",       "python_dash_c",     "heredoc",
      "syntax_error",          "script_exception",    "sandbox_denied",    "sandbox_runner_failed",
      "windows_cmd_quote",     "skill_spec",          "skill_audit",       "skill_cli",
      "skill_capability",      "skill_script_failed", "missing_entry_script", "file_locked",
      "windows_unix",          "process_crashed",     "unclassified"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view failure_hint(ShellFailureKind kind) noexcept {
  using K = ShellFailureKind;
  switch (kind) {
    case K::missing_python_module:
      return "[next] missing_python_module: 同目录已有该 `.py` 时不要 pip。第三方包由托管环境尝试 pip 一次。不要换系统 python；用 write_file 写脚本后 `python work/x.py`，缺第三方包名写进脚本注释。";
    case K::missing_node_module:
      return "[next] missing_node_module: 托管环境会尝试 npm 一次。若仍失败：不要乱装全局；把依赖写进技能 deps.json 或改用已有工具。";
    case K::command_not_found:
      return "[next] command_not_found: 不可原样重试同一命令。读/搜文件用 read_file/grep_files/glob_files；python/node 用托管短名（须已供给）；缺工具先 runtime_status。不要 where python / WindowsApps。";
    case K::managed_python_unavailable:
      return "[next] managed_python_unavailable: 托管 Python 未就绪（runtimes/python 无解释器，HADREL_PYTHON_BIN 未注入）。这不是办公拦截。不要 where python、不要 WindowsApps、不要空的 $env:HADREL_PYTHON_BIN。已供给的 node/uv 可继续用；供给完成后直接 `python work/x.py`。";
    case K::no_such_file:
      return "[next] no_such_file: cwd 已是工作区，用相对路径。先 glob_files/list_dir 确认脚本存在，再 run_command；不要 cd 到绝对中文路径。";
    case K::missing_input:
      return "[next] missing_input: 路径或所需程序未找到。按原始错误核对具体缺失项：文件用 glob_files/list_dir 确认真实路径，子程序检查已登记运行时或依赖；工作区输出目录可创建。保留原始输入，不要编造或覆盖用户源文件，不要改技能脚本，不要 cd 到绝对中文路径。";
    case K::python_dash_c:
      return "[next] python_dash_c: python -c 可以跑；写盘或长内联失败时建议先 write_file 再 `python work/x.py`，也可用技能脚本 `python \"{技能根}/scripts/….py\"`。";
    case K::heredoc:
      return "[next] heredoc: 不支持 bash heredoc。先 write_file 再 python/node 脚本。";
    case K::syntax_error:
      return "[next] syntax_error: 不要在 -c 里堆长字符串。write_file 落盘后跑脚本，看 traceback 行号改那一行。";
    case K::script_exception:
      return "[next] script_exception: 读 traceback 最后一行；缺模块会自动补装。业务逻辑错就改脚本再跑，不要换无关命令。";
    case K::sandbox_denied:
      return "[next] sandbox_denied: 写入被拒绝。若 traceback 是 PermissionError 且目标是已有 .docx/.xlsx/.pptx，先换一个输出文件名（Word/WPS 正占用原文件），或关闭占用程序；其它情况把输出改到工作区或 outputs/。不要换一条「差不多」的命令绕过。";
    case K::sandbox_runner_failed:
      return "[next] sandbox_runner_failed: 沙箱 runner 未启动，命令尚未执行。先保留原始错误并核对运行时/OS沙箱状态；只有状态改变或明确瞬时故障时才有界重试一次。不要原样循环重提，不换解释器或近似命令绕过审批/沙箱。";
    case K::windows_cmd_quote:
      return "[next] windows_cmd_quote: Windows cmd 会撕毁嵌套引号和 `&&` 长链。建议先 write_file 再 `python work/x.py`；路径空格加引号。`python -c` 可以继续用。也可用技能脚本 `python \"{技能根}/scripts/….py\"`。";
    case K::skill_spec:
      return "[next] skill_spec: 读取完整校验回执，按报告的位置和原因一起修正同一份输入，再用原技能入口验证。只有输入发生变化才重跑。不要改成手写生成器，不要用管道截断诊断。";
    case K::skill_audit:
      return "[next] skill_audit: 审计脚本已经跑完并给出了 JSON 报告；非 0 退出码表示报告里的 errors/warnings 有内容，不是执行失败。按报告里点名的条目改内容后重跑同一条审计；不要用 `2>&1 | tail` 之类掩盖退出码，也不要原样重跑不改输入的审计。";
    case K::skill_cli:
      return "[next] skill_cli: 参数名/旗标写错。打开该技能的 SKILL.md/references 核对真实参数（例如 create_docx 没有 --overwrite）；不要猜第三个旗标，也不要改技能脚本。";
    case K::skill_capability:
      return "[next] skill_capability: render_pptx.py 只做能力探测，不产出图片。要预览/出图用 file_convert(to=png|pdf)；不要给 render_pptx 加参数重试。";
    case K::skill_script_failed:
      return "[next] skill_script_failed: 技能脚本本身报错。先按 SKILL.md 改输入 spec，再跑同一条技能脚本一次；仍失败就读 traceback 最后一行定位输入字段。不要在工作区另写生成器，也不要 2>&1 | tail 截断错误。";
    case K::missing_entry_script:
      return "[next] missing_entry_script: 本地入口脚本/文件不存在，不是缺 npm 包。先 glob_files/list_dir 确认文件真实存在，再用工作区相对路径调用（不要 cd 到绝对中文路径）。不要 npm install、不要改脚本内容。";
    case K::file_locked:
      return "[next] file_locked: 目标文件正被别的程序占用（Word/WPS/Excel 打开着）。关闭占用程序，或换一个输出文件名重新生成；不要原样重试，不要删改源文件。";
    case K::windows_unix:
      return "[next] windows_unix: 这是 PowerShell 解析或参数不匹配。列目录、读文件用 ls/cat（Coreutils），不要写 Get-ChildItem -la；不要把 && 放进 PowerShell。Coreutils 没有的系统命令才用 PowerShell 或 cmd。";
    case K::process_crashed:
      return "[next] process_crashed: 进程异常崩溃（0xC0000005 访问冲突），通常是运行时或依赖库损坏，不是脚本逻辑错误。可重试一次；若重复出现，用 runtime_status 查看运行时状态或重装托管运行时。";
    case K::unclassified:
      break;
  }
  return {};
}

std::optional<std::int64_t> exit_code_from_output(std::string_view output) {
  using namespace failure_hints_detail;
  const auto lines = lines_of(output);
  const std::size_t first = lines.size() > 8 ? lines.size() - 8 : 0;
  for (std::size_t i = lines.size(); i-- > first;) {
    const std::string_view line = util::trim_unicode(lines[i]);
    if (line.starts_with("[exit code:")) {
      const std::string_view rest = util::trim_unicode(trim_chars(util::trim_unicode(line.substr(11)), "]"));
      if (auto code = parse_signed(rest)) return code;
    }
    if (line.starts_with("(exit ")) {
      std::string_view rest = util::trim_unicode(line.substr(6));
      while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
      if (auto code = parse_signed(util::trim_unicode(rest))) return code;
    }
  }
  return std::nullopt;
}

SandboxFailureClass classify_sandbox_failure(std::string_view text) {
  using namespace failure_hints_detail;
  const std::string lower = util::ascii_lower(text);
  if (has_any(text, {"[sandbox: runner failed under ", "拒绝执行（OS 沙箱", "OS 沙箱 post-spawn", "无法启动命令",
                     "无法启动后台命令", "SANDBOX_UNAVAILABLE"}) ||
      has(lower, "sandbox_init failed")) {
    return SandboxFailureClass::runner_failed;
  }
  if (has(text, "[sandbox: file access denied under ") ||
      has_any(lower, {"unauthorizedaccessexception", "permissiondenied", "permission denied", "access is denied",
                      "winerror 5", "eacces", "eperm", "operation not permitted"}) ||
      has_any(text, {"拒绝访问", "拒绝存取", "访问被拒绝", "权限不够", "权限被拒绝"}) ||
      (has_any(lower, {"access to the path", "access to the file"}) && has(lower, "denied"))) {
    return SandboxFailureClass::access_denied;
  }
  return SandboxFailureClass::none;
}

ShellFailureKind classify_shell_failure(std::string_view command, std::string_view output,
                                        std::optional<std::int64_t> exit_code) {
  using namespace failure_hints_detail;
  if (!exit_code) exit_code = exit_code_from_output(output);
  const std::string out = util::ascii_lower(output);
  const std::string cmd = util::ascii_lower(command);
  const auto low32 = exit_code ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(*exit_code)) : 0u;
  if (exit_code && low32 == 0xC0000005u) return K::process_crashed;
  if (has(command, "<<") || has(out, "heredoc")) return K::heredoc;
  if (!references_python_variable(command) && (has(output, "意外的标记") || has(out, "was unexpected at this time"))) {
    return K::windows_cmd_quote;
  }
  if (has_any(cmd, {"python -c", "python3 -c", "node -e"}) &&
      (has(out, "syntaxerror") || has(out, "unterminated") || has(cmd, "write") || has(cmd, "open("))) {
    return K::python_dash_c;
  }
  if (has_any(output, {"ModuleNotFoundError", "No module named "})) return K::missing_python_module;
  if (missing_entry_script(output)) return K::missing_entry_script;
  if (has_any(output, {"Cannot find module", "Cannot find package"})) return K::missing_node_module;
  if (has_any(output, {"另一个程序正在使用此文件", "另一个程序正在使用该文件"}) ||
      has_any(out, {"being used by another process", "device or resource busy", "resource temporarily unavailable",
                    "text file busy", "winerror 32", "os error 32"})) {
    return K::file_locked;
  }
  switch (classify_sandbox_failure(output)) {
    case SandboxFailureClass::access_denied:
      return K::sandbox_denied;
    case SandboxFailureClass::runner_failed:
      return K::sandbox_runner_failed;
    case SandboxFailureClass::none:
      break;
  }
  if (has(out, "syntaxerror")) return K::syntax_error;
  const std::optional<std::string> missing = not_found_name(output);
  const bool code_9009 = exit_code && low32 == 9009u;
  if (invokes_python(command)) {
    const bool unchained = command.find_first_of("|&;\n\r") == std::string_view::npos;
    if (has(output, "managed_python_unavailable") || (missing && is_python_word(*missing)) ||
        has(output, "HADREL_PYTHON_BIN 未注入") || (code_9009 && !missing && unchained) ||
        (has(output, "意外的标记") && references_python_variable(command))) {
      return K::managed_python_unavailable;
    }
  }
  if (missing || code_9009 || has(output, "不是内部或外部命令") ||
      has_any(out, {"command not found", "not recognized as an internal or external command", "is not recognized"})) {
    return K::command_not_found;
  }
  if (has(output, "系统找不到指定的") || has_any(out, {"cannot find the path specified", "cannot find the path given"})) {
    if (names_missing_input(output)) return K::missing_input;
    return looks_like_script_run(command) ? K::no_such_file : K::missing_input;
  }
  if (has_any(out, {"no such file or directory", "cannot find path", "cannot find the file"}) ||
      has_any(output, {"can't open file", "FileNotFoundError"})) {
    if (has(out, "can't open file")) return K::no_such_file;
    if (names_missing_input(output)) return K::missing_input;
    return looks_like_script_run(command) ? K::no_such_file : K::command_not_found;
  }
  if (skill_audit_report(command, out)) return K::skill_audit;
  const bool skill_script = runs_skill_script(command);
  if (skill_script && has_any(out, {"unsupported visible field", "unsupported field", "unsupported block type",
                                    "unsupported edit operation:", "merge would discard", "conflicting visible copy",
                                    "invalid number", "coordinate data conflicts"})) {
    return K::skill_spec;
  }
  if (skill_script) {
    const std::string joined = cmd + "\n" + out;
    if (has(joined, "render_pptx") && has(joined, "unavailable")) return K::skill_capability;
    if (has_any(out, {"unrecognized arguments:", "the following arguments are required:", "error: argument ",
                      "invalid choice:", "unexpected argument", "unknown option"})) {
      return K::skill_cli;
    }
  }
  if (windows_unix_mix(command, output, out)) return K::windows_unix;
  if (skill_script && (has(output, "Traceback") ||
                       has_any(out, {"status: invalid-input", "\"error\":", "\"status\": \"error", "\"status\":\"error"}))) {
    return K::skill_script_failed;
  }
  if (has_any(output, {"Traceback", "Error:"})) return K::script_exception;
  return K::unclassified;
}

std::string append_failure_hint(std::string output, std::string_view command, std::optional<std::int64_t> exit_code) {
  const std::string_view hint = failure_hint(classify_shell_failure(command, output, exit_code));
  if (hint.empty() || output.find("[next]") != std::string::npos || output.find(hint) != std::string::npos) {
    return output;
  }
  output += '\n';
  output += hint;
  return output;
}

}  // namespace hadrel::agent_core
