#include <hadrel_lib/tools/shell/runtime_rewrite.hpp>

#include <array>
#include <utility>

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

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string quoted_value(std::string_view value, bool in_double) {
  std::string doubled;
  for (char c : value) {
    doubled.push_back(c);
    if (c == '"') doubled.push_back('"');
  }
  if (in_double) return doubled;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
        std::string_view("\"%&()<>^|").find(c) != std::string_view::npos) {
      return "\"" + doubled + "\"";
    }
  }
  return std::string(value);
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
  for (const std::string& key : {long_form, std::string(name)}) {
    if (auto value = util::env_var(key.c_str()); value && !value->empty()) return value;
  }
  return std::nullopt;
}

std::string expand_runtime_variables(std::string_view command, const RuntimeVariableLookup& lookup) {
  using namespace runtime_rewrite_detail;
  std::string out;
  out.reserve(command.size());
  bool in_single = false;
  bool in_double = false;
  std::size_t i = 0;
  const std::size_t n = command.size();
  while (i < n) {
    const char c = command[i];
    if (c == '\\' && !in_single) {
      out.append(command.substr(i, i + 1 < n ? 2 : 1));
      i += 2;
      continue;
    }
    if (c == '\'' && !in_double) {
      in_single = !in_single;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"' && !in_single) {
      in_double = !in_double;
      out.push_back(c);
      ++i;
      continue;
    }
    if (in_single) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '%') {
      const std::size_t close = command.find('%', i + 1);
      if (close != std::string_view::npos) {
        if (auto value = lookup(command.substr(i + 1, close - i - 1))) {
          out += quoted_value(*value, in_double);
          i = close + 1;
          continue;
        }
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '$') {
      if (i + 1 < n && command[i + 1] == '{') {
        const std::size_t close = command.find('}', i + 2);
        if (close != std::string_view::npos) {
          if (auto value = lookup(command.substr(i + 2, close - i - 2))) {
            out += quoted_value(*value, in_double);
            i = close + 1;
            continue;
          }
        }
        out.push_back(c);
        ++i;
        continue;
      }
      if (i + 4 < n && util::ascii_lower(command.substr(i + 1, 4)) == "env:") {
        std::size_t end = i + 5;
        while (end < n && is_name_char(command[end])) ++end;
        if (end > i + 5) {
          if (auto value = lookup(command.substr(i + 5, end - i - 5))) {
            out += quoted_value(*value, in_double);
            i = end;
            continue;
          }
        }
      }
      std::size_t end = i + 1;
      while (end < n && is_name_char(command[end])) ++end;
      if (end > i + 1) {
        if (auto value = lookup(command.substr(i + 1, end - i - 1))) {
          out += quoted_value(*value, in_double);
          i = end;
          continue;
        }
      }
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace hadrel::app::shell_tool
