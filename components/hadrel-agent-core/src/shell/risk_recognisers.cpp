#include <hadrel_agent_core/shell/risk_recognisers.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include <hadrel_agent_core/sandbox/user_path_grant.hpp>
#include <hadrel_agent_core/shell/inspection_commands.hpp>
#include <hadrel_agent_core/shell/risk_paths.hpp>
#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"

namespace hadrel::agent_core {

namespace risk_recognisers_detail {

bool has(std::string_view l, std::string_view part) { return l.find(part) != std::string_view::npos; }

bool has_any(std::string_view l, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [l](std::string_view part) { return has(l, part); });
}

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

using text_chars::white_space_words;

constexpr std::array<std::string_view, 73> kReadOnlyHeads = {
    "ls",           "dir",         "cat",           "type",         "head",         "tail",
    "wc",           "file",        "stat",          "du",           "df",           "pwd",
    "whoami",       "uname",       "hostname",      "date",         "echo",         "which",
    "where",        "whereis",     "env",           "printenv",     "sw_vers",      "ver",
    "id",           "groups",      "rg",            "grep",         "find",         "fd",
    "tree",         "git",         "diff",          "cmp",          "md5",          "md5sum",
    "sha256sum",    "python",      "python3",       "node",         "rustc",        "cargo",
    "systeminfo",   "uptime",      "arch",          "free",         "sysctl",       "get-childitem",
    "gci",          "get-content", "gc",            "get-item",     "gi",           "get-location",
    "gl",           "test-path",   "resolve-path",  "get-help",     "get-command",  "get-process",
    "gps",          "get-service", "gsv",           "get-date",     "select-object", "select",
    "measure-object", "format-table", "ft",         "format-list",  "fl",           "out-string",
    "convertto-json"};

constexpr std::array<std::string_view, 20> kPowerShellReadCmdlets = {
    "gci",          "gps",          "gsv",         "gc",          "gi",           "gl",
    "get-item",     "get-help",     "get-date",    "test-path",   "get-content",  "get-process",
    "get-service",  "get-command",  "resolve-path", "get-location", "get-wmiobject", "get-childitem",
    "get-ciminstance", "get-computerinfo"};

constexpr std::array<std::string_view, 16> kGitWriteSubcommands = {
    "commit", "push", "pull", "merge", "rebase", "checkout", "switch", "add",
    "reset",  "clean", "stash", "tag", "branch", "cherry-pick", "revert", "fetch"};

constexpr std::array<std::string_view, 20> kPowerShellWriteVerbs = {
    "invoke-expression", "invoke-command", "iex ",      " set-",        " remove-",    " new-",      " start-",
    " stop-",            " restart-",      " add-",     " out-file",    " set-content", " add-content",
    " clear-content",    " move-item",     " copy-item", " rename-item", " remove-item", " del ",     " rmdir"};

constexpr std::array<std::string_view, 13> kInterpreters = {"sh",   "zsh",  "cmd",    "bash",    "fish",
                                                            "pwsh", "node", "perl",   "ruby",    "python",
                                                            "python3", "osascript", "powershell"};

constexpr std::array<std::string_view, 31> kHighRiskHeads = {
    "rm",        "rmdir",          "del",          "rd",           "format",        "mkfs",         "dd",
    "diskpart",  "shutdown",       "reboot",       "halt",         "poweroff",      "sudo",         "su",
    "passwd",    "chown",          "chmod",        "iptables",     "ufw",           "launchctl",    "systemctl",
    "reg",       "regedit",        "stop-service", "start-service", "restart-service", "set-service", "stop-process",
    "taskkill",  "invoke-cimmethod", "clear-recyclebin"};

constexpr std::array<std::string_view, 23> kWslRefused = {
    "-d",        "--distribution", "-u",           "--user",     "-e",       "--exec",
    "--",        "--install",      "--unregister", "--set-default", "--set-default-version", "--set-version",
    "--shutdown", "--terminate",   "-t",           "--export",   "--import", "--import-in-place",
    "--manage",  "--update",       "--mount",      "--unmount",  "install"};

constexpr std::array<std::string_view, 13> kWslAllowed = {"-l",      "--list", "-v",      "--verbose", "--status",
                                                          "-h",      "--help", "--running", "--quiet", "-q",
                                                          "--online", "-o",    "--all"};

bool is_python_launcher(std::string_view head) {
  if (head == "py" || head == "python" || head == "python3") return true;
  if (!head.starts_with("python3.")) return false;
  return std::all_of(head.begin() + 8, head.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The program name without its suffix once more, as the script-run rules read it.
std::string bare_head(std::string_view h) { return strip_exe_suffix(h); }

bool is_lexically_within(std::string_view root, std::string_view path) {
  auto key = [](std::string_view text) {
    std::string out = util::ascii_lower(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
  };
  const std::string r = key(root);
  const std::string p = key(path);
  return p == r || p.starts_with(r + "/");
}

bool canonical_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

bool package_word_ok(std::string_view word) {
  if (word.starts_with('-')) {
    return !has_any(word, {"\n", "\r", "$", "&", ";", "`", "|"});
  }
  if (word.size() > 128 || has(word, "://") || word.starts_with("git+") || word.starts_with("file:")) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!+,-./<=>@[]_~").find(c) != std::string_view::npos;
  });
}

// The words of a stage after its leading variable assignments.
std::string_view command_position(std::string_view stage) {
  std::string_view rest = util::trim_unicode(stage);
  while (!rest.empty()) {
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < rest.size()) {
      end = pos;
      if (util::is_unicode_white_space(util::next_code_point(rest, pos))) break;
      end = pos;
    }
    const std::string_view word = rest.substr(0, end);
    if (!has(word, "=") || word.starts_with('$') || word.starts_with('(')) break;
    rest = util::trim_unicode(rest.substr(end));
  }
  return rest;
}

bool any_dangerous(const std::vector<std::string>& bodies) {
  return std::any_of(bodies.begin(), bodies.end(), [](const std::string& body) { return is_dangerous_inner_command(body); });
}

bool is_known_hive(std::string_view key) {
  const std::string lower = util::ascii_lower(key);
  const std::size_t sep = lower.find('\\');
  const std::string hive = lower.substr(0, sep);
  static constexpr std::array<std::string_view, 5> kShortHives = {"hkcu", "hklm", "hkcr", "hku", "hkcc"};
  return one_of(hive, kShortHives) || hive.starts_with("hkey_");
}

bool is_sensitive_key(std::string_view key) {
  std::string lower = util::ascii_lower(key);
  std::replace(lower.begin(), lower.end(), '/', '\\');
  static constexpr std::array<std::string_view, 6> kSensitive = {
      "\\winlogon", "\\control\\lsa", "\\sam", "\\security", "\\policies\\microsoft\\windows defender", "\\credentials"};
  return std::any_of(kSensitive.begin(), kSensitive.end(), [&lower](std::string_view part) { return has(lower, part); });
}

bool systemctl_word_ok(std::string_view word, bool verb_seen) {
  auto allowed = [word](std::string_view extra) {
    return std::all_of(word.begin(), word.end(), [extra](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             extra.find(c) != std::string_view::npos;
    });
  };
  if (verb_seen) return allowed("*-.:@_");
  return allowed(",-_");
}

}  // namespace risk_recognisers_detail

bool has_powershell_write_verb(std::string_view l) {
  using namespace risk_recognisers_detail;
  return std::any_of(kPowerShellWriteVerbs.begin(), kPowerShellWriteVerbs.end(),
                     [l](std::string_view verb) { return has(l, verb); });
}

bool is_read_only_command(std::string_view l, std::string_view h) {
  using namespace risk_recognisers_detail;
  for (const std::string_view probe : {"cat /etc/os-release", "cat /proc/cpuinfo", "cat /proc/meminfo"}) {
    if (l == probe || (l.starts_with(probe) && l.size() > probe.size() && l[probe.size()] == ' ')) return true;
  }
  if (h == "wsl") {
    const auto words = white_space_words(l);
    if (words.size() < 2) return false;
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (one_of(w, kWslRefused) || w == "run") return false;
      if (w.starts_with("--distribution=") || w.starts_with("--user=") || w.starts_with("-d=")) return false;
      if (!one_of(w, kWslAllowed)) return false;
    }
    return true;
  }
  if (one_of(h, kPowerShellReadCmdlets) && !has_powershell_write_verb(l)) return true;
  if (h == "wmic") {
    const auto words = white_space_words(l);
    const bool get = std::any_of(words.begin(), words.end(), [](const std::string& w) { return w == "get"; });
    const bool write = std::any_of(words.begin(), words.end(), [](const std::string& w) {
      return one_of(w, {"set", "put", "call", "create", "delete", "install", "uninstall"});
    });
    return get && !write;
  }
  if (!one_of(h, kReadOnlyHeads) || has_powershell_write_verb(l)) return false;
  if (h == "git") {
    for (const std::string_view sub : kGitWriteSubcommands) {
      const std::string spaced = " " + std::string(sub);
      const std::string git = "git " + std::string(sub);
      if (!has(l, spaced) && !has(l, git)) continue;
      if (sub != "branch") return false;
      if (has(l, " -d") || has(l, " -m")) return false;
    }
    return true;
  }
  if (h == "cargo") {
    if (has_any(l, {" build", " test", " run", " check", " clippy", " install"})) return false;
    if (has(l, "--version") || has(l, " metadata")) return true;
    return has(l, " tree");
  }
  if (h == "sysctl") return !has(l, " -w") && !has(l, "--write");
  if (h == "node" || h == "python" || h == "python3") {
    return has(l, "--version") || l.ends_with(" -v") || l == h;
  }
  return true;
}

bool is_read_only_pipeline(std::string_view l) {
  using namespace risk_recognisers_detail;
  if (!has(l, "|")) return false;
  if (has_any(l, {"\n", "\r", ";", "`", "&&", "||", "$(", "${", " -and ", " -or "})) return false;
  std::size_t stages = 0;
  std::size_t pos = 0;
  while (pos <= l.size()) {
    std::size_t end = l.find('|', pos);
    if (end == std::string_view::npos) end = l.size();
    const std::string_view stage = util::trim_unicode(l.substr(pos, end - pos));
    pos = end + 1;
    if (stage.empty()) return false;
    const std::string head = command_program_name(stage);
    if (head.empty() || !is_read_only_command(stage, head) || has_powershell_write_verb(stage) ||
        one_of(head, kInterpreters)) {
      return false;
    }
    ++stages;
  }
  return stages > 0;
}

bool has_only_expansions(std::string_view l) {
  using namespace risk_recognisers_detail;
  if (has_any(l, {";", "|", "&&", "||", "\n", "`"})) return false;
  if (has_dangerous_substitution(l)) return false;
  return has(l, "$(") || has(l, "${");
}

bool is_trivially_read_only(std::string_view text) {
  const std::string_view t = util::trim_unicode(text);
  if (t.empty() || t.size() > 400) return false;
  const std::string l = util::ascii_lower(t);
  if (is_read_only_pipeline(l)) return true;
  if (has_shell_operators(l) && !has_only_expansions(l)) return false;
  return is_read_only_command(l, command_program_name(l));
}

bool is_managed_package_install(std::string_view l, std::string_view h) {
  using namespace risk_recognisers_detail;
  if (has_shell_operators(l)) return false;
  const auto words = white_space_words(l);
  const std::size_t sep = h.find_last_of("/\\");
  std::string head(sep == std::string_view::npos ? h : h.substr(sep + 1));
  if (head.ends_with(".exe") || head.ends_with(".cmd")) head.resize(head.size() - 4);
  std::vector<std::string> packages;
  auto after = [&words](std::size_t from) {
    return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(std::min(from, words.size())), words.end());
  };
  if (head == "pip" || head == "pip3") {
    if (words.size() < 2 || words[1] != "install") return false;
    packages = after(2);
  } else if (head == "uv") {
    if (words.size() < 3 || words[1] != "pip" || words[2] != "install") return false;
    packages = after(3);
  } else if (head == "python" || head == "python3" || head == "py") {
    if (words.size() < 4 || words[1] != "-m" || words[2] != "pip" || words[3] != "install") return false;
    packages = after(4);
  } else if (head == "npm") {
    if (words.size() < 2 || (words[1] != "i" && words[1] != "install")) return false;
    for (std::string& word : after(2)) {
      if (!one_of(word, {"-g", "--save", "--global", "--save-dev"})) packages.push_back(std::move(word));
    }
    if (packages.empty()) return true;
  } else {
    return false;
  }
  if (packages.empty()) return false;
  return std::all_of(packages.begin(), packages.end(), [](const std::string& p) { return package_word_ok(p); });
}

bool is_package_install(std::string_view l, std::string_view h) {
  using namespace risk_recognisers_detail;
  static constexpr std::array<std::string_view, 15> kManagers = {"uv",   "pip",   "npm",   "apt",    "yum",
                                                                 "dnf",  "pip3",  "pnpm",  "yarn",   "brew",
                                                                 "cargo", "choco", "scoop", "pacman", "apt-get"};
  if (one_of(h, kManagers)) {
    if (has(l, " install") || has(l, " i ") || l.ends_with(" install")) return true;
    if (h == "npm" && (has(l, " npm i") || has(l, "npm i ") || l.starts_with("npm i"))) return true;
  }
  return has_any(l, {"pip install", "pip3 install", "npm install", "cargo install"});
}

bool is_high_risk_command(std::string_view l, std::string_view h, bool compound) {
  using namespace risk_recognisers_detail;
  if (has_any(l, {"| sh", "| bash", "|sh", "|bash", "| cmd", "| powershell"})) return true;
  if (one_of(h, kHighRiskHeads)) return true;
  if (compound) {
    for (const std::string& token : shell_word_tokens(l)) {
      const std::size_t sep = token.find_last_of("/\\");
      const std::string_view last = sep == std::string::npos ? std::string_view(token) : std::string_view(token).substr(sep + 1);
      if (one_of(last, kHighRiskHeads)) return true;
    }
  }
  return has_any(l, {"rm -rf", "rm -fr", "rmdir /s"});
}

bool is_workspace_build_or_test(std::string_view l, std::string_view h) {
  using namespace risk_recognisers_detail;
  if (!one_of(h, {"go", "npm", "mvn", "pnpm", "yarn", "node", "make", "cargo", "cmake", "pytest", "python", "gradle",
                  "python3"})) {
    return false;
  }
  if (is_package_install(l, h) || is_high_risk_command(l, h, false)) return false;
  if ((h == "python" || h == "node" || h == "python3") &&
      has_any(l, {" -c ", " -c\"", " -e ", " -e\"", " --eval"})) {
    return false;
  }
  return has_any(l, {" test", " build", " check", " clippy", " run ", " pytest", " tsc"}) || h == "pytest";
}

bool is_workspace_file_tidy(std::string_view l, std::string_view h) {
  using namespace risk_recognisers_detail;
  if (!one_of(h, {"md", "mv", "cp", "move", "copy", "mkdir", "xcopy", "touch", "truncate"})) return false;
  if (has_parent_traversal(l)) return false;
  if (has_any(l, {"/etc/", "\\windows\\", "/system32", "\\system32", "/usr/", "appdata\\"})) return false;
  const auto words = split_shell_words(l);
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.starts_with('-') || (w.starts_with('/') && w.size() <= 3)) continue;
    if (w.starts_with('/') || (w.size() >= 2 && w[1] == ':') || looks_like_path(w)) return false;
  }
  return true;
}

bool is_copy_into_workspace(std::string_view l, std::string_view h, const ShellRiskContext& context) {
  if (h != "cp" && h != "copy" && h != "xcopy") return false;
  if (context.sandbox_mode == 2 || mentions_system_directory(l)) return false;
  const auto words = split_shell_words(l);
  std::vector<std::string> operands;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!words[i].starts_with('-') && !(words[i].starts_with('/') && words[i].size() <= 3)) operands.push_back(words[i]);
  }
  if (operands.size() < 2) return false;
  return path_within_root(operands.back(), context.work_dir);
}

bool has_inline_code_flag(std::string_view l) {
  using namespace risk_recognisers_detail;
  return has_any(l, {" -c ", " -c\"", " -c'", "\t-c ", " -e ", " -e\"", " -e'", " --eval"}) || l.ends_with(" -c");
}

bool mentions_system_location(std::string_view l) {
  using namespace risk_recognisers_detail;
  if (has_parent_traversal(l)) return true;
  if (has_any(l, {"/etc/", "\\etc\\", "c:\\windows", "\\windows\\", "/system32", "\\system32"})) return true;
  return has(l, "appdata\\local\\temp\\") && has(l, "http");
}

bool mentions_system_directory(std::string_view text) {
  using namespace risk_recognisers_detail;
  return has_any(text, {"/etc/", "/system/", "/system32", "\\system32", "\\windows\\", "/usr/"});
}

bool is_python_script_run(std::string_view l, std::string_view h) {
  using namespace risk_recognisers_detail;
  if (!is_python_launcher(bare_head(h))) return false;
  if (is_package_install(l, h) || is_high_risk_command(l, h, false) || has_inline_code_flag(l)) return false;
  if (has(l, " -m ") || has(l, "\t-m ")) return false;
  return has(l, ".py") && !mentions_system_location(l);
}

bool is_node_script_run(std::string_view l, std::string_view h) {
  using namespace risk_recognisers_detail;
  const std::string head = bare_head(h);
  if (head != "node" && head != "nodejs") return false;
  if (is_package_install(l, h) || is_high_risk_command(l, h, false) || has_inline_code_flag(l)) return false;
  return has_any(l, {".js", ".mjs", ".cjs"}) && !mentions_system_location(l);
}

bool is_pandoc_conversion(std::string_view l, std::string_view h) {
  using namespace risk_recognisers_detail;
  if (bare_head(h) != "pandoc" || is_high_risk_command(l, h, false)) return false;
  return !has(l, "--lua-filter") && !has(l, "--filter") && !mentions_system_location(l);
}

bool script_path_has_extension(std::string_view word, const std::vector<std::string_view>& extensions) {
  const std::string lowered = util::ascii_lower(word);
  const std::string w(util::trim_unicode(lowered));
  if (w.empty() || has_parent_traversal(w)) return false;
  if (w.find_first_of("*?") != std::string::npos || w.starts_with('/') || w.starts_with('\\')) return false;
  if (w.find("://") != std::string::npos || (w.size() >= 2 && w[1] == ':')) return false;
  return std::any_of(extensions.begin(), extensions.end(), [&w](std::string_view ext) { return w.ends_with(ext); });
}

bool is_script_file_run(std::string_view l, std::string_view h) {
  using namespace risk_recognisers_detail;
  if (has_inline_code_flag(l) || mentions_system_location(l)) return false;
  const auto args = split_shell_words(l);
  const std::string head = bare_head(h);
  auto first_non_option = [&args](bool empty_counts) -> std::optional<std::string> {
    for (std::size_t i = 1; i < args.size(); ++i) {
      if ((empty_counts && args[i].empty()) || !args[i].starts_with('-')) return args[i];
    }
    return std::nullopt;
  };
  auto after_flag = [&args](std::string_view flag) -> std::optional<std::string> {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (util::ascii_lower(args[i]) == flag) return args[i + 1];
    }
    return std::nullopt;
  };
  std::optional<std::string> script;
  std::vector<std::string_view> extensions;
  if (one_of(head, {"sh", "zsh", "bash", "dash"})) {
    script = first_non_option(true);
    extensions = {".sh"};
  } else if (one_of(head, {"php", "lua", "ruby", "perl"})) {
    script = first_non_option(false);
    if (head == "php") extensions = {".php"};
    if (head == "lua") extensions = {".lua"};
    if (head == "ruby") extensions = {".rb"};
    if (head == "perl") extensions = {".pl", ".pm"};
  } else if (head == "cmd") {
    script = after_flag("/c");
    extensions = {".cmd", ".bat"};
  } else if (head == "pwsh" || head == "powershell") {
    script = after_flag("-file");
    extensions = {".ps1"};
  } else {
    if (!args.empty()) script = args.front();
    extensions = {".sh", ".ps1", ".cmd", ".bat"};
  }
  return script && script_path_has_extension(*script, extensions);
}

bool is_inline_code_run(std::string_view l, std::string_view h) {
  using namespace risk_recognisers_detail;
  if (!has_inline_code_flag(l) || mentions_system_location(l)) return false;
  const std::string head = bare_head(h);
  return is_python_launcher(head) || head == "node" || head == "nodejs";
}

bool is_deletion_option(std::string_view word) {
  if (word == "--" || word == "/") return true;
  if (word.size() > 1 && word.front() == '-' && word[1] != '-') {
    return std::all_of(word.begin() + 1, word.end(), [](char c) { return std::string_view("Rdfirv").find(c) != std::string_view::npos; });
  }
  if (risk_recognisers_detail::one_of(word, {"--dir", "--help", "--force", "--verbose", "--version", "--recursive"})) {
    return true;
  }
  if ((word.size() == 2 || word.size() == 3) && word.front() == '/') {
    return std::all_of(word.begin() + 1, word.end(),
                       [](char c) { return std::string_view("AFPQSafpqs").find(c) != std::string_view::npos; });
  }
  return false;
}

bool path_within_root(std::string_view path, const std::optional<std::string>& root) {
  using namespace risk_recognisers_detail;
  const std::string p = strip_path_quotes(path);
  if (p.empty() || p == "." || p == "./") return true;
  if (!root) return false;
  const std::string absolute = absolutize_user_path(*root, p);
  std::error_code ec;
  const auto root_canonical = std::filesystem::canonical(std::filesystem::path(*root), ec);
  if (ec) return is_lexically_within(*root, absolute);
  std::error_code path_ec;
  auto candidate = std::filesystem::canonical(std::filesystem::path(absolute), path_ec);
  if (path_ec) candidate = std::filesystem::path(absolute);
  return canonical_within(root_canonical, candidate);
}

bool is_cd_into_allowed_directory(std::string_view segment, const ShellRiskContext& context) {
  const std::string_view trimmed = util::trim_unicode(segment);
  if (command_program_name(trimmed) != "cd") return false;
  const auto words = split_shell_words(trimmed);
  if (words.size() < 2) return false;
  const std::optional<std::string> root = context.sandbox_mode == 2 ? std::nullopt : context.work_dir;
  return path_within_root(words[1], root) || path_within_extra_roots(words[1], context.work_dir, context.extra_roots);
}

bool is_workspace_script_chain(std::string_view l, const ShellRiskContext& context) {
  using namespace risk_recognisers_detail;
  const std::string skeleton = unquoted_skeleton(l);
  if (has_any(skeleton, {"|", ";", "\n", "\r", "$(", "${", "`"})) return false;
  const auto segments = split_and_or(l);
  if (segments.size() < 2) return false;
  return std::all_of(segments.begin(), segments.end(), [&context](const std::string& segment) {
    const std::string head = command_program_name(segment);
    return is_python_script_run(segment, head) || is_node_script_run(segment, head) ||
           is_pandoc_conversion(segment, head) || is_script_file_run(segment, head) ||
           is_inline_code_run(segment, head) || is_read_only_command(segment, head) ||
           is_managed_package_install(segment, head) || is_workspace_file_tidy(segment, head) ||
           is_copy_into_workspace(segment, head, context) || is_cd_into_allowed_directory(segment, context);
  });
}

bool is_workspace_git_write(std::string_view l, std::string_view h) {
  using namespace risk_recognisers_detail;
  if (bare_head(h) != "git" || mentions_system_location(l)) return false;
  if (has_any(l, {" push", "--force", " -f ", "\t-f "}) || l.ends_with(" -f")) return false;
  const auto words = white_space_words(l);
  return words.size() >= 2 && (words[1] == "commit" || words[1] == "add");
}

bool is_sandboxable_inline_command(std::string_view l, std::string_view h) {
  using namespace risk_recognisers_detail;
  if (has_shell_operators(l)) return false;
  const std::string head = bare_head(h);
  if (head == "py" || head == "python" || head == "python3") {
    return has_any(l, {" -c ", " -c\"", " -c'", "\t-c "}) || l.ends_with(" -c");
  }
  if (head == "node") return has_any(l, {" -e ", " -e\"", " -e'", "\t-e ", " --eval"}) || l.ends_with(" -e");
  return is_workspace_git_write(l, h);
}

bool is_catastrophic_command(std::string_view l) {
  return risk_recognisers_detail::has_any(l, {"rm -rf /", "rm -fr /", "format ", "mkfs"});
}

bool has_dangerous_substitution(std::string_view l) {
  using namespace risk_recognisers_detail;
  if (has_any(l, {"bash -c", "sh -c", "eval "}) && any_dangerous(extract_command_substitutions(l))) return true;
  for (const std::string& stage : split_statements(l)) {
    const std::string_view rest = command_position(stage);
    const bool dollar = rest.starts_with("$(") && rest.ends_with(')');
    const bool backtick = rest.size() > 1 && rest.starts_with('`') && rest.ends_with('`');
    if ((dollar || backtick) && any_dangerous(extract_command_substitutions(rest))) return true;
  }
  return false;
}

bool is_read_only_probe(std::string_view normalized) {
  using namespace risk_recognisers_detail;
  const std::string l = util::ascii_lower(normalized);
  const std::string head = bare_head(command_program_name(l));
  const bool snippet = (is_python_launcher(head) || head == "node" || head == "nodejs") && has_inline_code_flag(l);
  return snippet && is_inspection_command(normalized);
}

std::optional<std::vector<std::string>> split_query_words(std::string_view text) {
  if (text.size() >= 2049) return std::nullopt;
  char quote = 0;
  for (const char c : text) {
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    }
  }
  if (quote != 0) return std::nullopt;
  return split_shell_words(text);
}

bool is_read_only_reg_query(const std::vector<std::string>& words) {
  using namespace risk_recognisers_detail;
  if (words.size() < 2 || util::ascii_lower(words[0]) != "query") return false;
  return is_known_hive(words[1]) && !is_sensitive_key(words[1]);
}

bool is_system_settings_query(std::string_view text) {
  using namespace risk_recognisers_detail;
  const auto words = split_query_words(util::trim_unicode(text));
  if (!words || words->empty()) return false;
  const std::string first = util::ascii_lower((*words)[0]);
  const std::vector<std::string> rest(words->begin() + 1, words->end());
  if (first == "reg" || first == "reg.exe") return is_read_only_reg_query(rest);
  if (one_of(first, {"pwsh", "pwsh.exe", "powershell", "powershell.exe"})) {
    bool no_profile = false;
    std::size_t i = 0;
    for (; i < rest.size(); ++i) {
      const std::string w = util::ascii_lower(rest[i]);
      if (w == "-noprofile") {
        no_profile = true;
      } else if (w != "-noninteractive") {
        break;
      }
    }
    if (i >= rest.size() || !no_profile) return false;
    const std::string flag = util::ascii_lower(rest[i]);
    if ((flag != "-c" && flag != "-command") || i + 2 != rest.size()) return false;
    const auto inner = split_query_words(rest.back());
    if (!inner || inner->empty()) return false;
    const std::string inner_head = util::ascii_lower((*inner)[0]);
    if (inner_head != "reg" && inner_head != "reg.exe") return false;
    return is_read_only_reg_query(std::vector<std::string>(inner->begin() + 1, inner->end()));
  }
  if (one_of(first, {"systemctl", "/bin/systemctl", "/usr/bin/systemctl"})) {
    if (rest.empty()) return false;
    static constexpr std::array<std::string_view, 10> kVerbs = {
        "status", "show", "is-active", "is-failed", "is-enabled", "list-units", "list-unit-files", "list-timers",
        "get-default", "is-system-running"};
    static constexpr std::array<std::string_view, 8> kFlags = {"--all",   "--user",   "--full",      "--plain",
                                                               "--value", "--system", "--no-legend", "--no-pager"};
    bool verb_seen = false;
    bool no_pager = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const std::string& w = rest[i];
      if (w == "-p" || w == "--property") {
        if (i + 1 >= rest.size() || rest[i + 1].empty() || !systemctl_word_ok(rest[i + 1], false)) return false;
        ++i;
        continue;
      }
      if (w == "--type") {
        ++i;
        continue;
      }
      if (one_of(w, kFlags)) {
        no_pager = no_pager || w == "--no-pager";
        continue;
      }
      if (w.starts_with('-')) return false;
      if (!verb_seen) {
        if (!one_of(w, kVerbs)) return false;
        verb_seen = true;
      } else if (!systemctl_word_ok(w, true)) {
        return false;
      }
    }
    return verb_seen && no_pager;
  }
  return false;
}

}  // namespace hadrel::agent_core
