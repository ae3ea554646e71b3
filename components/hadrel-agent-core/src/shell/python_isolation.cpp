#include <hadrel_agent_core/shell/python_isolation.hpp>

#include <array>
#include <system_error>
#include <utility>

#include <hadrel_agent_core/shell/simple_command.hpp>
#include <hadrel_runtime/runtime_resolution.hpp>
#include <hadrel_util/text.hpp>

#include "shell_word_reader.hpp"

namespace hadrel::agent_core {

namespace python_isolation_detail {

using runtime::RuntimeProgram;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_operator_char(char c) { return std::string_view("\n&;<>`|").find(c) != std::string_view::npos; }

bool is_word_end(char32_t cp) {
  return util::is_unicode_white_space(cp) || (cp < 0x80 && std::string_view("&();<>`|").find(static_cast<char>(cp)) !=
                                                                std::string_view::npos);
}

std::string_view strip_suffix(std::string_view name, std::string_view suffix) {
  return name.ends_with(suffix) ? name.substr(0, name.size() - suffix.size()) : name;
}

// The lower-case program name of a word: quotes trimmed, last path part, ".exe" then ".cmd" dropped.
std::string interpreter_name(std::string_view word) {
  while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  if (const std::size_t cut = word.find_last_of("/\\"); cut != std::string_view::npos) word.remove_prefix(cut + 1);
  const std::string lower = util::ascii_lower(word);
  return std::string(strip_suffix(strip_suffix(lower, ".exe"), ".cmd"));
}

// The whitespace run at `pos`, in bytes.
std::size_t white_space_length(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size()) {
    std::size_t next = end;
    if (!util::is_unicode_white_space(util::next_code_point(text, next))) break;
    end = next;
  }
  return end - pos;
}

// "&&", "||" and ">>" take two bytes, the other operator characters one; 0 otherwise.
std::size_t operator_length(std::string_view text, std::size_t pos) {
  const std::string_view rest = text.substr(pos);
  if (rest.starts_with("&&") || rest.starts_with("||") || rest.starts_with(">>")) return 2;
  return is_operator_char(rest.front()) ? 1 : 0;
}

struct KeyedProgram {
  std::string_view name;
  std::string_view key;
  std::string_view executor;
};

constexpr std::array<KeyedProgram, 10> kPlannedPrograms = {{
    {"uv", "uv", "managed-uv"},
    {"npm", "npm", "managed-npm"},
    {"npx", "npx", "managed-npm"},
    {"node", "node", "managed-node"},
    {"nodejs", "node", "managed-node"},
    {"pandoc", "pandoc", "managed-pandoc"},
    {"ffmpeg", "ffmpeg", "managed-ffmpeg"},
    {"ffprobe", "ffprobe", "managed-ffmpeg"},
    {"chromium", "chromium", "managed-chromium"},
    {"chrome-headless-shell", "chrome-headless-shell", "managed-chromium"},
}};

}  // namespace python_isolation_detail

std::optional<std::filesystem::path> resolve_runtime_executable(std::string_view key) {
  using runtime::RuntimeProgram;
  const runtime::RuntimeRoot root = runtime::registered_runtime_root();
  auto resolve = [&root](RuntimeProgram program) { return runtime::resolve_runtime_program(program, root); };
  if (key == "py" || key == "python" || key == "python3") {
    if (auto managed = resolve(RuntimeProgram::managed_python)) return managed;
    return resolve(RuntimeProgram::python);
  }
  if (key == "uv") return resolve(RuntimeProgram::uv);
  if (key == "node") return resolve(RuntimeProgram::node);
  if (key == "npm" || key == "npx") {
    const auto node = resolve(RuntimeProgram::node);
    if (!node) return std::nullopt;
    const std::filesystem::path beside = node->parent_path() / std::string(key);
    std::error_code ec;
    return std::filesystem::is_regular_file(beside, ec) ? std::optional(beside) : std::nullopt;
  }
  if (key == "pandoc") return resolve(RuntimeProgram::pandoc);
  if (key == "ffmpeg") return resolve(RuntimeProgram::ffmpeg);
  if (key == "ffprobe") return resolve(RuntimeProgram::ffprobe);
  if (key == "chromium" || key == "playwright-chromium") return resolve(RuntimeProgram::chromium);
  if (key == "chrome-headless-shell") {
    if (auto shell = resolve(RuntimeProgram::headless_shell)) return shell;
    return resolve(RuntimeProgram::chromium);
  }
  return std::nullopt;
}

bool is_python_program_name(std::string_view lower_name) {
  if (lower_name == "py" || lower_name == "python" || lower_name == "python3") return true;
  if (!lower_name.starts_with("python3.") || lower_name.size() == 8) return false;
  for (const char c : lower_name.substr(8)) {
    if (!(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

std::optional<ManagedExecPlan> managed_exec_plan(std::string_view command) {
  using namespace python_isolation_detail;
  if (first_word_is_path(command)) return std::nullopt;
  auto parsed = parse_simple_command(command);
  if (!parsed) return std::nullopt;
  const std::string lower = util::ascii_lower(parsed->program);
  if (lower == "pip" || lower == "pip3" || lower == "pip.exe" || lower == "pip3.exe") {
    const runtime::RuntimeRoot root = runtime::registered_runtime_root();
    if (auto python = runtime::resolve_runtime_program(RuntimeProgram::managed_python, root)) {
      std::vector<std::string> args{"-m", "pip"};
      args.insert(args.end(), parsed->args.begin(), parsed->args.end());
      return ManagedExecPlan{*python, std::move(args), "managed-python-pip"};
    }
  }
  const std::string_view name = strip_suffix(strip_suffix(lower, ".exe"), ".cmd");
  if (is_python_program_name(name)) {
    auto python = resolve_runtime_executable("python");
    if (!python) return std::nullopt;
    return ManagedExecPlan{*python, isolate_python_args(parsed->args), "managed-python"};
  }
  for (const KeyedProgram& entry : kPlannedPrograms) {
    if (entry.name != name) continue;
    auto program = resolve_runtime_executable(entry.key);
    if (!program) return std::nullopt;
    return ManagedExecPlan{*program, std::move(parsed->args), std::string(entry.executor)};
  }
  return std::nullopt;
}

std::optional<IsolatedCluster> isolate_python_flag_cluster(std::string_view arg) {
  using namespace python_isolation_detail;
  if (arg.size() < 2 || arg.front() != '-' || arg.starts_with("--")) return std::nullopt;
  const std::string_view letters = arg.substr(1);
  for (const char c : letters) {
    if (!is_ascii_alnum(c)) return std::nullopt;
  }
  const bool dropped = letters.find_first_of("IE") != std::string_view::npos;
  IsolatedCluster cluster;
  cluster.ends_options = letters.find_first_of("cm") != std::string_view::npos;
  std::string kept;
  for (const char c : letters) {
    if (c != 'I' && c != 'E') kept.push_back(c);
  }
  if (dropped && kept.find('s') == std::string::npos) kept.insert(kept.begin(), 's');
  cluster.arg = "-" + kept;
  return cluster;
}

std::vector<std::string> isolate_python_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto append_rest = [&] { out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end()); };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg == "--" || arg.front() != '-' || arg == "-c" || arg == "-m" ||
        (arg.starts_with("--") && arg != "--isolated" && arg != "--check-hash-based-pycs")) {
      append_rest();
      return out;
    }
    if (arg == "-W" || arg == "-X" || arg == "--check-hash-based-pycs") {
      out.push_back(arg);
      if (i + 1 < args.size()) out.push_back(args[i + 1]);
      i += 2;
      continue;
    }
    if (arg == "--isolated") {
      bool has_s = false;
      for (const std::string& earlier : out) has_s = has_s || earlier.find('s') != std::string::npos;
      if (!has_s) out.emplace_back("-s");
      ++i;
      continue;
    }
    auto cluster = isolate_python_flag_cluster(arg);
    ++i;
    if (!cluster) {
      out.push_back(arg);
      continue;
    }
    out.push_back(std::move(cluster->arg));
    if (cluster->ends_options) {
      append_rest();
      return out;
    }
  }
  return out;
}

std::string isolate_python_flags(std::string_view command) {
  using namespace python_isolation_detail;
  std::string out;
  out.reserve(command.size());
  bool in_options = false;
  std::size_t pos = 0;
  while (pos < command.size()) {
    if (const std::size_t blank = white_space_length(command, pos); blank > 0) {
      out.append(command.substr(pos, blank));
      pos += blank;
      continue;
    }
    if (const std::size_t op = operator_length(command, pos); op > 0) {
      out.append(command.substr(pos, op));
      pos += op;
      in_options = false;
      continue;
    }
    auto word = next_shell_word(command.substr(pos));
    if (!word) {
      out.append(command.substr(pos));
      break;
    }
    const std::string_view raw = command.substr(pos, word->consumed);
    pos += word->consumed;
    const std::string& w = word->word;
    if (!in_options) {
      out.append(raw);
      in_options = is_python_program_name(interpreter_name(w));
      continue;
    }
    if (w.size() < 2 || w == "-c" || w == "-m" || w == "--" || w.front() != '-') {
      out.append(raw);
      in_options = false;
    } else if (w == "-W" || w == "-X" || w == "--check-hash-based-pycs") {
      out.append(raw);
      const std::size_t blank = white_space_length(command, pos);
      out.append(command.substr(pos, blank));
      pos += blank;
      if (auto value = next_shell_word(command.substr(pos))) {
        out.append(command.substr(pos, value->consumed));
        pos += value->consumed;
      }
    } else if (w == "--isolated") {
      out.append("-s");
    } else if (auto cluster = isolate_python_flag_cluster(w)) {
      out.append(cluster->arg == w ? std::string(raw) : cluster->arg);
      in_options = !cluster->ends_options;
    } else {
      out.append(raw);
      if (w.starts_with("--")) in_options = false;
    }
  }
  return out;
}

std::optional<ShellWord> next_shell_word(std::string_view text) {
  auto word = shell_word_reader::read_shell_word(text, python_isolation_detail::is_word_end);
  if (!word) return std::nullopt;
  return ShellWord{std::move(word->word), word->consumed};
}

std::optional<std::string> python_script_dir(std::string_view command) {
  using namespace python_isolation_detail;
  std::size_t pos = 0;
  while (pos < command.size()) {
    if (const std::size_t blank = white_space_length(command, pos); blank > 0) {
      pos += blank;
      continue;
    }
    if (const std::size_t op = operator_length(command, pos); op > 0) {
      pos += op;
      continue;
    }
    auto word = next_shell_word(command.substr(pos));
    if (!word) return std::nullopt;
    pos += word->consumed;
    if (word->word.starts_with('-')) continue;
    const std::filesystem::path path(word->word);
    if (util::ascii_lower(path.extension().string()) != ".py") continue;
    const std::string parent = path.parent_path().string();
    if (parent.empty()) return std::nullopt;
    return parent;
  }
  return std::nullopt;
}

}  // namespace hadrel::agent_core
