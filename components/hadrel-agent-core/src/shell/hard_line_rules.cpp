#include <hadrel_agent_core/shell/hard_line_rules.hpp>

#include <array>
#include <stdexcept>
#include <string>

#include <re2/re2.h>

namespace hadrel::agent_core {

struct ShellRuleList::Rule {
  std::unique_ptr<re2::RE2> pattern;
  std::string_view reason;
};

namespace hard_line_rules_detail {

struct RuleSpec {
  std::string_view pattern;
  std::string_view reason;
  bool case_insensitive = true;
  std::string_view compile_failure = "内置 shell 正则应可编译";
};

// RE2 reads \s and \w as ASCII; the rules mean the Unicode classes.
constexpr std::string_view kSpaceSet =
    R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
constexpr std::string_view kWordSet = R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D})";

// Rewrites \s, \S, \w, \W outside brackets and the any-character class
// [\s\S] into RE2 forms with Unicode meaning.
std::string with_unicode_classes(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (!in_class && pattern.substr(i).starts_with(R"([\s\S])")) {
      out += "(?s:.)";
      i += 5;
      continue;
    }
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[++i];
      if (!in_class && (next == 's' || next == 'S')) {
        out += next == 's' ? "[" : "[^";
        out += kSpaceSet;
        out += ']';
      } else if (!in_class && (next == 'w' || next == 'W')) {
        out += next == 'w' ? "[" : "[^";
        out += kWordSet;
        out += ']';
      } else {
        out += c;
        out += next;
      }
      continue;
    }
    if (c == '[' && !in_class) in_class = true;
    else if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

constexpr std::array<RuleSpec, 25> kHardLineSpecs = {{
    {R"(\brm\s+(-[a-z]*[rf][a-z]*\s+)+(--no-preserve-root\s+)?(/(\s|$)|/\*|~(\s|$|/)|\$HOME|\$\{HOME\}|\.\.(\s|$)))",
     "禁止递归删除根 / 家目录 / 上级（硬线）"},
    {R"(\brm\s+-[rf]\s+-[rf]\s+(/(\s|$)|/\*|~(\s|$|/)|\$HOME|\$\{HOME\}|C:\\?(\s|$)|\.\.(\s|$)))",
     "禁止递归删除根目录、家目录或上级（硬线）"},
    {R"(\brm\s+(--recursive|--force)\b[^|&;]*\s(/(\s|$)|/\*|~(\s|$|/)|\$HOME|\$\{HOME\}|C:\\?(\s|$)|\.\.(\s|$)))",
     "禁止递归删除根目录、家目录或上级（硬线）"},
    // The text anywhere, with no word character after it.
    {R"(--no-preserve-root(?:$|\W))", "禁止 --no-preserve-root 删根（硬线）"},
    {R"(Remove-Item\b[\s\S]*-(Recurse|Force)\b[\s\S]*(-(Recurse|Force)\b[\s\S]*)?([a-zA-Z]:\\?(\s|\x22|'|$)|\$env:USERPROFILE|\$env:SystemDrive|\$HOME))",
     "禁止 PowerShell 递归强删盘符根 / 家目录（硬线）"},
    {R"(\bClear-RecycleBin\b[\s\S]*-Force\b)", "禁止跳过确认强制清空回收站（硬线）"},
    {R"(\b(del|erase|rd|rmdir)\b[^\n]*/[sq][^\n]*\b[a-zA-Z]:\\?(\s|$))", "禁止删除盘符根目录（硬线）"},
    {R"(\bdel\s+/[sq]\b.*\\windows\b)", "禁止删除系统目录（硬线）"},
    {R"(\bmkfs(\.\w+)?\b)", "禁止格式化文件系统（硬线）"},
    {R"(\bdd\b[^\n]*\bof=/dev/(disk|sd|nvme|hd|rdisk|vd))", "禁止 dd 写裸磁盘设备（硬线）"},
    {R"(\bdd\b[^\n]*\b(if|of)=/dev/(disk|sd|nvme|hd|rdisk|vd)[a-z0-9]*)", "禁止 dd 操作裸磁盘设备（硬线）"},
    {R"re((^|[;&|\r\n]\s*|\b(?:cmd(?:\.exe)?\s+/[ck]\s+|(?:powershell|pwsh)(?:\.exe)?\b[^\r\n]*?-Command\s+['\"]?))\s*(?:format(?:\.com)?|diskpart(?:\.exe)?|format-volume)(?:\s|$))re",
     "禁止磁盘格式化 / diskpart（硬线）"},
    {R"(\bformat\s+[a-zA-Z]:)", "禁止 format 磁盘（硬线）"},
    {R"(:\s*\(\s*\)\s*\{[\s\S]*?:\s*[|&][\s\S]*?\}\s*;\s*:)", "禁止 fork bomb（硬线）", false, "fork bomb 正则"},
    {R"(:\(\)\s*\{\s*:\|\s*:\s*&\s*\})", "禁止 fork bomb（硬线）", false, "fork bomb 软正则"},
    {R"(\b(shutdown|reboot|halt|poweroff|Stop-Computer|Restart-Computer)\b)", "禁止关机 / 重启（硬线）"},
    {R"(\breg\s+(add|delete)\b)", "禁止改注册表（硬线）"},
    {R"(\b(bcdedit|bootrec|diskutil\s+erase|fdisk)\b)", "禁止改启动项 / 分区表（硬线）"},
    {R"((^|[;&|\r\n]\s*|\bsudo\s+)(useradd|userdel|adduser|deluser|passwd|chpasswd)\b)", "禁止改系统用户/密码（硬线）"},
    {R"(\b(chmod|chown)\s+(-[a-zA-Z]*\s+)*777\s+/)", "禁止把根路径 chmod 777（硬线）"},
    {R"(\b(curl|wget|fetch)\b[\s\S]*\|\s*(?:sudo\s+)?(sh|bash|zsh|dash|ksh|fish|python|python3|perl|ruby|node|powershell|pwsh|cmd)\b)",
     "禁止从网络下载脚本后直接管道执行（硬线）"},
    {R"(\b(iwr|Invoke-WebRequest|Invoke-RestMethod)\b[\s\S]*\|\s*(iex|Invoke-Expression)\b)",
     "禁止 PowerShell 下载脚本直接执行（硬线）"},
    {R"(\b(iex|Invoke-Expression)\b[\s\S]*\b(iwr|Invoke-WebRequest|Invoke-RestMethod)\b)",
     "禁止 PowerShell 下载脚本直接执行（硬线）"},
    {R"(\b(bash|sh|zsh|dash)\s+(-[a-zA-Z]*c\s+)?<\s*\(\s*(curl|wget)\b)", "禁止 process substitution 远程脚本执行（硬线）"},
    {R"re(\beval\s+["']?\$\()re", "禁止 eval 动态拼接命令（硬线）"},
}};

constexpr std::array<RuleSpec, 3> kUiAutomationSpecs = {{
    {R"(\bosascript\b)", "AppleScript UI 自动化"},
    {R"(\b(xdotool|wmctrl|pyautogui)\b)", "桌面输入脚本"},
    {R"(\b(powershell|pwsh)\b[\s\S]*(UIAutomation|SendKeys|SetCursorPos|mouse_event|user32))", "PowerShell UI 自动化"},
}};

template <std::size_t N>
std::unique_ptr<const ShellRuleList> build(const std::array<RuleSpec, N>& specs) {
  auto rules = std::make_unique<ShellRuleList::Rule[]>(N);
  re2::RE2::Options options;
  options.set_log_errors(false);
  for (std::size_t i = 0; i < N; ++i) {
    std::string pattern = with_unicode_classes(specs[i].pattern);
    if (specs[i].case_insensitive) pattern.insert(0, "(?i)");
    rules[i].pattern = std::make_unique<re2::RE2>(pattern, options);
    if (!rules[i].pattern->ok()) throw std::logic_error(std::string(specs[i].compile_failure));
    rules[i].reason = specs[i].reason;
  }
  return std::make_unique<const ShellRuleList>(std::unique_ptr<const ShellRuleList::Rule[]>(std::move(rules)), N);
}

}  // namespace hard_line_rules_detail

ShellRuleList::ShellRuleList(std::unique_ptr<const Rule[]> rules, std::size_t count)
    : rules_(std::move(rules)), count_(count) {}

ShellRuleList::~ShellRuleList() = default;

std::optional<ShellRuleMatch> ShellRuleList::first_match(std::string_view command) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (re2::RE2::PartialMatch(command, *rules_[i].pattern)) return ShellRuleMatch{i + 1, rules_[i].reason};
  }
  return std::nullopt;
}

const ShellRuleList& hard_line_rules() {
  static const std::unique_ptr<const ShellRuleList> rules = hard_line_rules_detail::build(hard_line_rules_detail::kHardLineSpecs);
  return *rules;
}

const ShellRuleList& ui_automation_rules() {
  static const std::unique_ptr<const ShellRuleList> rules =
      hard_line_rules_detail::build(hard_line_rules_detail::kUiAutomationSpecs);
  return *rules;
}

}  // namespace hadrel::agent_core
