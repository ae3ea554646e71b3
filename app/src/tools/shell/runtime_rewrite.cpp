#include <hadrel_lib/tools/shell/runtime_rewrite.hpp>

#include <array>
#include <utility>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <hadrel_runtime/runtime_resolution.hpp>
#include <hadrel_lib/provision/managed_runtimes.hpp>
#include <hadrel_lib/tools/web/runtime_provision_probe.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::shell_tool {

namespace runtime_rewrite_detail {

constexpr std::array<std::string_view, 26> kNames = {
    "HADREL_SKILLS_DIR", "HADREL_PYTHON_BIN", "HADREL_NODE_BIN",     "HADREL_UV_BIN",        "HADREL_PANDOC_BIN",
    "HADREL_FFMPEG_BIN", "HADREL_FFPROBE_BIN", "HADREL_COREUTILS_BIN", "HADREL_COREUTILS_EXE", "HADREL_COREUTILS",
    "HADREL_BASH",       "HADREL_PYTHON",     "HADREL_NODE",         "HADREL_UV",            "HADREL_PANDOC",
    "HADREL_FFMPEG",     "HADREL_FFPROBE",    "PANDOC_BIN",          "FFMPEG_BIN",           "FFPROBE_BIN",
    "PYTHON_BIN",        "NODE_BIN",          "UV_BIN",              "SKILLS_DIR",           "COREUTILS_BIN",
    "COREUTILS_EXE"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kAliases = {{
    {"UV_BIN", "HADREL_UV_BIN"},          {"HADREL_UV", "HADREL_UV_BIN"},
    {"NODE_BIN", "HADREL_NODE_BIN"},      {"HADREL_NODE", "HADREL_NODE_BIN"},
    {"PANDOC_BIN", "HADREL_PANDOC_BIN"},  {"HADREL_PANDOC", "HADREL_PANDOC_BIN"},
    {"FFMPEG_BIN", "HADREL_FFMPEG_BIN"},  {"HADREL_FFMPEG", "HADREL_FFMPEG_BIN"},
    {"PYTHON_BIN", "HADREL_PYTHON_BIN"},  {"HADREL_PYTHON", "HADREL_PYTHON_BIN"},
    {"FFPROBE_BIN", "HADREL_FFPROBE_BIN"}, {"HADREL_FFPROBE", "HADREL_FFPROBE_BIN"},
    {"SKILLS_DIR", "HADREL_SKILLS_DIR"},  {"COREUTILS_BIN", "HADREL_COREUTILS_BIN"},
    {"COREUTILS_EXE", "HADREL_COREUTILS_EXE"},
}};

// Redirections to the null device that a direct start may drop, tried in this order.
constexpr std::array<std::string_view, 9> kNullSuffixes = {"2>&1",  "1>&2",        "2>nul",      "1>nul", ">nul",
                                                           "2>/dev/null", ">/dev/null", "2>null", "1>null"};

constexpr std::array<std::string_view, 6> kHarmlessRedirections = {">/dev/null", "> /dev/null", ">&1",
                                                                   ">&2",        ">nul",        "> nul"};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t name_end(std::string_view text, std::size_t from) {
  while (from < text.size() && is_name_char(text[from])) ++from;
  return from;
}

const RE2& runtime_word_pattern() {
  static const RE2 pattern(
      R"((?i)(^|[\s;&|(`])(python3(?:\.\d+)+|python3?|py|pip3?|nodejs|node|npm|npx|pandoc|ffmpeg|ffprobe|uv|chromium|chrome-headless-shell)(?:\.exe|\.cmd)?([\s"'`;|&)]|$))");
  return pattern;
}

const RE2& inline_code_pattern() {
  static const RE2 pattern(R"((?i)(?:^|[\s;&|(`])(?:python3(?:\.\d+)*|python3?|py|nodejs|node)\s+(?:-c|-e)\s)");
  return pattern;
}

// The runtime key of a lower-case runtime word; none for a word it does not map.
std::optional<std::string_view> runtime_key_of(std::string_view word) {
  if (agent_core::is_python_program_name(word) || word == "pip" || word == "pip3") return "python";
  if (word == "node" || word == "nodejs") return "node";
  for (std::string_view same : {"npm", "npx", "uv", "pandoc", "ffmpeg", "ffprobe", "chromium", "chrome-headless-shell"}) {
    if (word == same) return same;
  }
  return std::nullopt;
}

// The text without its trailing white space.
std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    if (!util::is_unicode_white_space(util::next_code_point(text, pos))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// The last white-space separated piece of the text before `end` is "-m" or "--module".
bool follows_module_option(std::string_view command, std::size_t end) {
  const std::string_view before = trim_end(command.substr(0, end));
  std::size_t last_start = 0;
  std::size_t pos = 0;
  while (pos < before.size()) {
    if (util::is_unicode_white_space(util::next_code_point(before, pos))) last_start = pos;
  }
  const std::string_view last = before.substr(last_start);
  return last == "-m" || last == "--module";
}

// The text without one trailing null redirection; none when it ends with none.
std::optional<std::string_view> strip_null_suffix(std::string_view text) {
  const std::string lower = util::ascii_lower(text);
  for (std::string_view suffix : kNullSuffixes) {
    if (!std::string_view(lower).ends_with(suffix)) continue;
    const std::string_view rest = text.substr(0, text.size() - suffix.size());
    if (!rest.empty() && trim_end(rest).size() == rest.size() && rest.back() != '"' && rest.back() != '\'') continue;
    return rest;
  }
  return std::nullopt;
}

}  // namespace runtime_rewrite_detail

std::optional<std::string> runtime_variable_value(std::string_view name) {
  using namespace runtime_rewrite_detail;
  std::string upper(name);
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  bool known = false;
  for (std::string_view n : kNames) known = known || n == upper;
  if (!known) return std::nullopt;
  std::string long_form = upper;
  for (const auto& [alias, target] : kAliases) {
    if (alias == upper) long_form = std::string(target);
  }
  const std::string keys[2] = {long_form, std::string(name)};
  for (const std::string& key : keys) {
    if (auto value = util::env_var(key.c_str()); value && !value->empty()) return value;
  }
  const auto managed = runtime::managed_runtime_env();
  for (const std::string& key : keys) {
    for (const auto& [entry, value] : managed) {
      if (entry == key && !value.empty()) return value;
    }
  }
  return std::nullopt;
}

std::string quote_runtime_value(std::string_view value, bool in_double_quotes) {
  std::string doubled;
  for (char c : value) {
    doubled.push_back(c);
    if (c == '"') doubled.push_back('"');
  }
  if (in_double_quotes) return doubled;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
        std::string_view("\"%&()<>^|").find(c) != std::string_view::npos) {
      return "\"" + doubled + "\"";
    }
  }
  return std::string(value);
}

std::string expand_runtime_variables(std::string_view command, const RuntimeVariableLookup& lookup) {
  using namespace runtime_rewrite_detail;
  std::string out;
  out.reserve(command.size());
  bool in_single = false;
  bool in_double = false;
  // Appends the quoted value of `name`; false when it has none.
  auto substitute = [&](std::string_view name) {
    auto value = lookup(name);
    if (!value) return false;
    out += quote_runtime_value(*value, in_double);
    return true;
  };
  std::size_t i = 0;
  const std::size_t n = command.size();
  while (i < n) {
    const char c = command[i];
    if (c == '\\' && !in_single) {
      out.append(command.substr(i, i + 1 < n ? 2 : 1));
      i += 2;
      continue;
    }
    if ((c == '\'' && !in_double) || (c == '"' && !in_single)) {
      (c == '\'' ? in_single : in_double) = !(c == '\'' ? in_single : in_double);
    } else if (!in_single && c == '%') {
      const std::size_t close = command.find('%', i + 1);
      if (close != std::string_view::npos && substitute(command.substr(i + 1, close - i - 1))) {
        i = close + 1;
        continue;
      }
    } else if (!in_single && c == '$' && i + 1 < n && command[i + 1] == '{') {
      const std::size_t close = command.find('}', i + 2);
      if (close != std::string_view::npos && substitute(command.substr(i + 2, close - i - 2))) {
        i = close + 1;
        continue;
      }
    } else if (!in_single && c == '$') {
      if (i + 4 < n && util::ascii_lower(command.substr(i + 1, 4)) == "env:") {
        const std::size_t end = name_end(command, i + 5);
        if (end > i + 5 && substitute(command.substr(i + 5, end - i - 5))) {
          i = end;
          continue;
        }
      }
      const std::size_t end = name_end(command, i + 1);
      if (end > i + 1 && substitute(command.substr(i + 1, end - i - 1))) {
        i = end;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string quote_path_for_shell(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (text.find_first_of(" ()") == std::string::npos) return text;
  return "\"" + text + "\"";
}

std::string rewrite_runtime_command(std::string_view command) {
  using namespace runtime_rewrite_detail;
  const re2::StringPiece text(command.data(), command.size());
  re2::StringPiece inline_code;
  const bool has_inline =
      inline_code_pattern().Match(text, 0, text.size(), RE2::UNANCHORED, &inline_code, 1);
  const std::size_t inline_end = has_inline ? static_cast<std::size_t>(inline_code.data() - text.data()) + inline_code.size() : 0;
  std::string out;
  out.reserve(command.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  std::array<re2::StringPiece, 4> groups;
  while (pos < command.size() &&
         runtime_word_pattern().Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), groups.size())) {
    const std::size_t match_start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t match_end = match_start + groups[0].size();
    const std::size_t word_start = static_cast<std::size_t>(groups[2].data() - text.data());
    pos = match_end;
    const std::string word = util::ascii_lower(std::string_view(groups[2].data(), groups[2].size()));
    if (has_inline && word_start >= inline_end) continue;
    const bool pip = word == "pip" || word == "pip3";
    if (pip && follows_module_option(command, word_start)) continue;
    const auto key = runtime_key_of(word);
    if (!key) continue;
    const auto executable = agent_core::resolve_runtime_executable(*key);
    if (!executable) continue;
    out.append(command.substr(copied, match_start - copied));
    out.append(groups[1].data(), groups[1].size());
    out += quote_path_for_shell(*executable);
    if (pip) out += " -m pip";
    out.append(groups[3].data(), groups[3].size());
    copied = match_end;
  }
  out.append(command.substr(copied));
  return agent_core::isolate_python_flags(out);
}

std::optional<agent_core::ManagedExecPlan> plan_managed_command(std::string_view command) {
  using namespace runtime_rewrite_detail;
  if (auto plan = agent_core::managed_exec_plan(command)) return plan;
  std::string_view stripped = command;
  for (int round = 0; round < 4; ++round) {
    auto shorter = strip_null_suffix(trim_end(stripped));
    if (!shorter) break;
    stripped = *shorter;
  }
  stripped = trim_end(stripped);
  if (stripped.empty() || stripped == trim_end(command)) return std::nullopt;
  return agent_core::managed_exec_plan(stripped);
}

std::optional<std::size_t> null_redirection_length(std::string_view command, std::size_t index) {
  using namespace runtime_rewrite_detail;
  if (index >= command.size()) return std::nullopt;
  std::size_t start = index;
  std::size_t extra = 0;
  if (command[index] == '1' || command[index] == '2') {
    if (index + 1 >= command.size() || command[index + 1] != '>') return std::nullopt;
    start = index + 1;
    extra = 1;
  } else if (command[index] != '>') {
    return std::nullopt;
  }
  const std::string rest = util::ascii_lower(command.substr(start, 16));
  for (std::string_view prefix : kHarmlessRedirections) {
    if (std::string_view(rest).starts_with(prefix)) return prefix.size() + extra;
  }
  return std::nullopt;
}

tools_core::ToolOutput resource_unavailable_output(std::string_view runtime_key, std::string_view code,
                                                   std::string_view retry_condition, std::string_view message) {
  const nlohmann::json envelope = {
      {"code", code},
      {"errorCategory", "resource_unavailable"},
      {"executionStarted", false},
      {"message", message},
      {"nextTool", {{"arguments", {{"includeDisks", false}, {"includeRuntimes", true}}}, {"name", "system_info"}}},
      {"provisionBusy", web_tools::provision_busy()},
      {"provisionProgress", web_tools::provision_progress_snapshot()},
      {"retryCondition", retry_condition},
      {"retryable", false},
      {"runtimeKey", runtime_key},
      {"statusCommand", "runtime_status"},
      {"statusTool", "runtime_status"},
  };
  tools_core::ToolOutput output = tools_core::tool_output_error(envelope.dump());
  output.error_class = tools_core::ToolErrorClass::resource;
  return output;
}

void register_runtime_root(const std::filesystem::path& data_dir) {
  provision::managed_runtimes()->register_runtime_root(data_dir);
}

}  // namespace hadrel::app::shell_tool
