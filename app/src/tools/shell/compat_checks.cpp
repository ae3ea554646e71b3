#include <hadrel_lib/tools/shell/compat_checks.hpp>

#include <array>

#include <fmt/format.h>

#include <hadrel_agent_core/shell/hard_line_rules.hpp>
#include <hadrel_agent_core/shell/risk_classify.hpp>
#include <hadrel_lib/tools/shell/runtime_rewrite.hpp>
#include <hadrel_lib/tools/shell/shell_context.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::shell_tool {

namespace compat_checks_detail {

constexpr std::array<std::string_view, 115> kAllowList = {
    "ls", "cat", "head", "tail", "wc", "find", "grep", "rg", "fd", "sort",
    "uniq", "cut", "tr", "sed", "awk", "diff", "file", "stat", "du", "df",
    "tree", "cd", "pwd", "mkdir", "cp", "mv", "rm", "ln", "touch", "chmod",
    "echo", "printf", "tee", "xargs", "jq", "yq", "git", "node", "npm", "npx",
    "pnpm", "yarn", "bun", "python", "python3", "pip", "pip3", "uv", "cargo", "rustc",
    "rustup", "rustfmt", "clippy", "gcc", "g++", "make", "cmake", "java", "javac", "mvn",
    "gradle", "go", "gofmt", "ruby", "gem", "bundle", "php", "composer", "docker", "kubectl",
    "helm", "podman", "nerdctl", "ffmpeg", "ffprobe", "chromium", "chrome-headless-shell", "sqlite3", "psql", "mysql",
    "redis-cli", "mongosh", "code", "cursor", "uname", "whoami", "id", "date", "env", "which",
    "type", "ps", "top", "free", "uptime", "hostname", "curl", "wget", "ping", "dig",
    "nslookup", "host", "ssh", "scp", "rsync", "tar", "gzip", "gunzip", "zip", "unzip",
    "zstd", "pandoc", "latex", "pdflatex", "xelatex"};

// One space per character inside quotes and for the quotes themselves.
std::string masked_copy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_single = false;
  bool in_double = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool escaped = i > 0 && text[i - 1] == '\\';
    const bool toggles = (c == '"' && !in_single && !escaped) || (c == '\'' && !in_double && !escaped);
    if (toggles) {
      (c == '"' ? in_double : in_single) = !(c == '"' ? in_double : in_single);
      out.push_back(' ');
      continue;
    }
    if (in_single || in_double) {
      // A multi-byte character counts once.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// "<<", "<(" or ">(" outside single and double quotes (a backslash outside
// single quotes skips the next character).
bool contains_outside_quotes(std::string_view text, std::string_view part) {
  bool in_single = false;
  bool in_double = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_single && !in_double && text.substr(i).starts_with(part)) return true;
    if (c == '\\' && !in_single) {
      ++i;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else if (c == '"' && !in_single) {
      in_double = !in_double;
    }
  }
  return false;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace compat_checks_detail

bool is_restricted_mode_word(std::string_view mode_word) {
  return mode_word == "readonly" || mode_word == "restricted" || mode_word == "explore" ||
         mode_word == "explore_readonly";
}

std::optional<std::string> check_restricted_command(std::string_view command) {
  using namespace compat_checks_detail;
  const std::string_view trimmed = util::trim_unicode(command);
  if (trimmed.empty()) return "空命令";
  const std::string masked = masked_copy(trimmed);
  if (has(masked, ";") || has(masked, "&&") || has(masked, "||") || has(masked, "|")) {
    return "安全限制：不允许在单次调用中链接多条命令（;、&、&&、||、|）。请拆分为多次工具调用。";
  }
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < trimmed.size()) {
    while (i < trimmed.size() && is_blank(trimmed[i])) ++i;
    const std::size_t start = i;
    while (i < trimmed.size() && !is_blank(trimmed[i])) ++i;
    if (i > start) words.push_back(trimmed.substr(start, i - start));
  }
  std::size_t first = 0;
  while (first < words.size() && has(words[first], "=") && !words[first].starts_with(".") &&
         !words[first].starts_with("/")) {
    ++first;
  }
  if (first >= words.size()) return "无法解析命令";
  std::string_view program = words[first];
  if (auto cut = program.rfind('/'); cut != std::string_view::npos) program.remove_prefix(cut + 1);
  if (auto cut = program.rfind('\\'); cut != std::string_view::npos) program.remove_prefix(cut + 1);
  for (std::string_view allowed : kAllowList) {
    if (program == allowed) return std::nullopt;
  }
  std::string list = "[";
  for (std::size_t k = 0; k < kAllowList.size(); ++k) {
    if (k > 0) list += ", ";
    list += fmt::format("\"{}\"", kAllowList[k]);
  }
  list += "]";
  return fmt::format("命令 '{}' 不在允许列表中。允许的命令: {}", program, list);
}

std::optional<std::string_view> match_desktop_automation(std::string_view command) {
  if (auto match = agent_core::ui_automation_rules().first_match(command)) return match->reason;
  return std::nullopt;
}

bool computer_use_enabled(const tools_core::ToolContext&) { return false; }

std::optional<std::string> check_desktop_automation(std::string_view command, const tools_core::ToolContext& context) {
  auto label = match_desktop_automation(command);
  if (!label || !computer_use_enabled(context)) return std::nullopt;
  return fmt::format(
      "拒绝执行 {}：电脑操作已开启，桌面观察和交互必须使用 find_roots / observe_ui / act_ui，以保留逐应用范围、状态校验、审批和活动提示。如应用尚未启动，可仅使用 open/start/xdg-open 启动，然后重新调用 find_roots。",
      *label);
}

std::optional<std::string> check_shell_constructs(std::string_view command) {
  using namespace compat_checks_detail;
  const std::string_view text = util::trim_unicode(command);
  if (text.empty()) return std::nullopt;
  if (contains_outside_quotes(text, "<<")) {
    return "(exit 1)\nerror: 不支持 bash heredoc（如 `python - <<'PY'`）。\n[tolvane-shell-hint] compat: 请 write_file 写入脚本后执行 `python path.py` / `node path.js`。";
  }
  if (contains_outside_quotes(text, "<(") || contains_outside_quotes(text, ">(")) {
    return "(exit 1)\nerror: 不支持 bash process substitution（`<(…)` / `>(…)`）。\n[tolvane-shell-hint] compat: 请先 write_file 临时文件，或用纯 python/node 完成。";
  }
  bool in_single = false;
  bool in_double = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && !in_single) {
      ++i;
      continue;
    }
    if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else if (c == '"' && !in_single) {
      in_double = !in_double;
    } else if (!in_single && !in_double && (c == '`' || (c == '$' && i + 1 < text.size() && text[i + 1] == '('))) {
      return "(exit 1)\nerror: 不支持命令替换（`$(…)` / 反引号）。\n[tolvane-shell-hint] compat: 请拆成两次 run_command，或 write_file 后用 python/node。";
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_long_running_server(std::string_view command) {
  using namespace compat_checks_detail;
  const std::string lower = util::ascii_lower(command);
  for (std::string_view prefix : {"echo ", "grep ", "rg ", "cat ", "head ", "tail ", "less "}) {
    if (lower.starts_with(prefix)) return std::nullopt;
  }
  bool server = false;
  for (std::string_view part : {"-m http.server", "python -m http.server", "python3 -m http.server", "-m uvicorn",
                                "npx serve ", "npx --yes serve", "npx live-server", "live-server "}) {
    server = server || has(lower, part);
  }
  if (!server && has(lower, "uvicorn ")) {
    for (std::string_view part : {"uvicorn main", "uvicorn app", "--host", "--port", "0.0.0.0"}) {
      server = server || has(lower, part);
    }
  }
  if (!server || has(lower, "--help")) return std::nullopt;
  return "(exit 1)\nerror: 拒绝启动常驻 HTTP/开发服务器（会卡满 run_command 超时）。\n[tolvane-shell-hint] compat: 验收 HTML/静态页请用 browser_open 或 read_file；勿 `python -m http.server` / `uvicorn` 作为工具步骤。";
}

std::optional<std::string> check_background_admission(std::string_view command, const tools_core::ToolContext& context,
                                                       std::size_t running_run_jobs) {
  const agent_core::ShellRiskVerdict verdict =
      agent_core::classify_shell_risk(expand_runtime_variables(command), shell_risk_context(context));
  if (verdict.level > 1) {
    return fmt::format("后台 job 只允许 R0/R1 命令（当前 {}）。请去掉 runInBackground，走前台以便审批。",
                       verdict.permission_key);
  }
  if (running_run_jobs >= kRunJobLimit) {
    return fmt::format("本 run 已有 {} 个未完成后台 job。请先 job_output / job_kill 收割后再启动。", kRunJobLimit);
  }
  return std::nullopt;
}

}  // namespace hadrel::app::shell_tool
