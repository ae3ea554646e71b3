#include <hadrel_lib/tools/shell/powershell_policy.hpp>

#include <algorithm>
#include <array>

#include <hadrel_agent_core/shell/simple_command.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::shell_tool {

namespace powershell_policy_detail {

using Words = std::vector<std::string>;

enum class Cmdlet : std::uint8_t { child_item, content, select_string, file_hash, copy, move, remove };

struct CmdletName {
  std::string_view lower;  // an alias stands here with the space that must follow it
  Cmdlet cmdlet;
};

constexpr std::array<CmdletName, 12> kCmdlets = {{
    {"get-childitem", Cmdlet::child_item},
    {"gci ", Cmdlet::child_item},
    {"get-content", Cmdlet::content},
    {"gc ", Cmdlet::content},
    {"select-string", Cmdlet::select_string},
    {"get-filehash", Cmdlet::file_hash},
    {"copy-item", Cmdlet::copy},
    {"cpi ", Cmdlet::copy},
    {"move-item", Cmdlet::move},
    {"mi ", Cmdlet::move},
    {"remove-item", Cmdlet::remove},
    {"ri ", Cmdlet::remove},
}};

bool is_path_parameter(std::string_view lower) { return lower == "-path" || lower == "-literalpath" || lower == "-p"; }

// "-" and one to six of A F S a h i l n r s t 1 (-la, -lah, -1, -lt).
bool is_ls_flag_word(std::string_view word) {
  if (word.size() < 2 || word.size() > 7 || word.front() != '-') return false;
  return std::all_of(word.begin() + 1, word.end(),
                     [](char c) { return std::string_view("AFSahilnrst1").find(c) != std::string_view::npos; });
}

// No colon, or one right after a drive letter (C:); URLs and PowerShell drives (env:) are not paths.
bool is_safe_path(std::string_view word) {
  const std::size_t colon = word.find(':');
  if (colon == std::string_view::npos) return true;
  const char drive = word.front();
  return colon == 1 && ((drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z'));
}

std::string quote_word(std::string_view word) {
  if (word.find_first_of("'\"") == std::string_view::npos) {
    bool blank = false;
    std::size_t pos = 0;
    while (pos < word.size() && !blank) blank = util::is_unicode_white_space(util::next_code_point(word, pos));
    if (!blank) return std::string(word);
  }
  std::string quoted = "\"";
  for (const char c : word) {
    if (c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string join_words(const Words& words) {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

bool has_word_ignoring_case(const Words& words, std::string_view lower) {
  return std::any_of(words.begin(), words.end(), [lower](const std::string& w) { return util::ascii_lower(w) == lower; });
}

// The words after the cmdlet name, which must be followed by white space or the end.
std::optional<Words> words_after_name(std::string_view text, std::size_t name_size) {
  if (text.size() > name_size) {
    std::size_t pos = name_size;
    if (!util::is_unicode_white_space(util::next_code_point(text, pos))) return std::nullopt;
  }
  return agent_core::split_words(text.substr(std::min(name_size, text.size())));
}

// The quoted paths a path-taking cmdlet names, joined; none when a word is not accepted.
std::optional<std::string> cmdlet_paths(const Words& words, Cmdlet cmdlet) {
  Words paths;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const std::string lower = util::ascii_lower(word);
    if (is_path_parameter(lower)) {
      if (i + 1 >= words.size() || words[i + 1].starts_with('-') || !is_safe_path(words[i + 1])) return std::nullopt;
      paths.push_back(quote_word(words[++i]));
    } else if (!word.starts_with('-')) {
      if (!is_safe_path(word)) return std::nullopt;
      paths.push_back(quote_word(word));
    } else if (cmdlet == Cmdlet::child_item && (lower == "-name" || lower == "-force" || is_ls_flag_word(word))) {
      continue;
    } else if (cmdlet == Cmdlet::file_hash && lower == "-algorithm" && i + 1 < words.size() &&
               util::ascii_lower(words[i + 1]) == "sha256") {
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return join_words(paths);
}

std::optional<std::string> child_item_form(const Words& all_words, const Words& rest) {
  auto paths = cmdlet_paths(rest, Cmdlet::child_item);
  if (!paths) return std::nullopt;
  Words flags;
  for (const std::string& word : all_words) {
    if (is_ls_flag_word(word)) flags.push_back(word);
  }
  if (flags.empty()) flags.emplace_back(has_word_ignoring_case(all_words, "-name") ? "-1" : "-la");
  if (has_word_ignoring_case(all_words, "-force")) flags.emplace_back("-a");
  std::string form = "ls " + join_words(flags);
  if (!paths->empty()) form += " " + *paths;
  return form;
}

std::optional<std::string> select_string_form(std::string_view text) {
  auto words = agent_core::split_words(text);
  if (!words || words->size() < 2) return std::nullopt;
  std::optional<std::string> pattern;
  std::optional<std::string> path;
  for (std::size_t i = 1; i < words->size(); ++i) {
    const std::string& word = (*words)[i];
    const std::string lower = util::ascii_lower(word);
    if (lower == "-p" || lower == "-pattern" || lower == "-path" || lower == "-literalpath") {
      if (i + 1 < words->size()) ((lower == "-p" || lower == "-pattern") ? pattern : path) = (*words)[++i];
    } else if (word.starts_with('-')) {
      return std::nullopt;
    } else if (!pattern) {
      pattern = word;
    } else if (!path) {
      path = word;
    }
  }
  if (!pattern || !path) return std::nullopt;
  return "grep -n " + quote_word(*pattern) + " " + quote_word(*path);
}

std::optional<std::string> copy_or_move_form(const Words& rest, std::string_view program) {
  std::optional<std::string> source;
  std::optional<std::string> destination;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string lower = util::ascii_lower(rest[i]);
    if (lower == "-path" || lower == "-literalpath" || lower == "-destination" || lower == "-dest") {
      if (i + 1 < rest.size()) ((lower == "-path" || lower == "-literalpath") ? source : destination) = rest[++i];
    } else if (rest[i].starts_with('-')) {
      return std::nullopt;
    } else if (!source) {
      source = rest[i];
    } else if (!destination) {
      destination = rest[i];
    } else {
      return std::nullopt;
    }
  }
  if (!source || !destination || !is_safe_path(*source) || !is_safe_path(*destination)) return std::nullopt;
  return std::string(program) + " " + quote_word(*source) + " " + quote_word(*destination);
}

// The lower-case program word of a shell's first word: quotes trimmed, last path part, ".exe" dropped.
std::string shell_program_word(std::string_view word) {
  while (!word.empty() && word.front() == '"') word.remove_prefix(1);
  while (!word.empty() && word.back() == '"') word.remove_suffix(1);
  while (!word.empty() && word.front() == '\'') word.remove_prefix(1);
  while (!word.empty() && word.back() == '\'') word.remove_suffix(1);
  if (const std::size_t cut = word.find_last_of("/\\"); cut != std::string_view::npos) word.remove_prefix(cut + 1);
  std::string lower = util::ascii_lower(word);
  if (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  return lower;
}

// The Coreutils form of what a PowerShell line runs, reading through a pwsh/powershell wrapper.
std::optional<CoreutilsCommand> mapped_powershell_command(std::string_view command) {
  const std::string_view trimmed = util::trim_unicode(command);
  auto words = agent_core::split_words(trimmed);
  if (!words || words->empty()) return powershell_to_coreutils(trimmed);
  const std::string shell = shell_program_word(words->front());
  if (shell != "pwsh" && shell != "powershell") return powershell_to_coreutils(trimmed);
  for (std::size_t i = 1; i < words->size(); ++i) {
    const std::string lower = util::ascii_lower((*words)[i]);
    const bool last = i + 1 == words->size();
    if ((lower == "-c" || lower == "-command") && !last) {
      const Words inner(words->begin() + static_cast<std::ptrdiff_t>(i) + 1, words->end());
      return powershell_to_coreutils(join_words(inner));
    }
    if (lower == "-ec" || lower == "-encodedcommand" || lower == "-c" || lower == "-command") {
      return powershell_to_coreutils(trimmed);
    }
    if ((lower == "-outputformat" || lower == "-workingdirectory" || lower == "-executionpolicy" || lower == "-wd" ||
         lower == "-file" || lower == "-inputformat") &&
        !last && !(*words)[i + 1].starts_with('-')) {
      ++i;
    }
  }
  return powershell_to_coreutils(trimmed);
}

bool is_office_create_script(const agent_core::SimpleCommand& parsed) {
  std::string_view program = parsed.program;
  if (const std::size_t cut = program.find_last_of("/\\"); cut != std::string_view::npos) program.remove_prefix(cut + 1);
  const std::string lower = util::ascii_lower(program);
  if (lower != "python" && lower != "python3" && lower != "python.exe" && lower != "python3.exe") return false;
  if (parsed.args.empty()) return false;
  Words parts;
  std::string_view script = parsed.args.front();
  for (std::size_t start = 0; start <= script.size();) {
    const std::size_t cut = std::min(script.find_first_of("/\\", start), script.size());
    parts.emplace_back(script.substr(start, cut - start));
    start = cut + 1;
  }
  const std::string& last = parts.back();
  if (last != "create_pptx.py" && last != "create_docx.py" && last != "create_xlsx.py") return false;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if ((parts[i] == "office-pptx" || parts[i] == "office-docx" || parts[i] == "office-xlsx") && parts[i + 1] == "scripts") {
      return true;
    }
  }
  return false;
}

}  // namespace powershell_policy_detail

bool shell_switch_on(const char* name) {
  const auto value = util::env_var(name);
  if (!value || !util::is_valid_utf8(*value)) return true;
  const std::string word = util::ascii_lower(util::trim_unicode(*value));
  return word != "0" && word != "false" && word != "off";
}

bool powershell_rewrite_enabled() { return shell_switch_on("HADREL_SHELL_PS_REWRITE"); }

std::optional<CoreutilsCommand> powershell_to_coreutils(std::string_view command) {
  using namespace powershell_policy_detail;
  const std::string_view text = util::trim_unicode(command);
  if (text.empty() || agent_core::has_unquoted_shell_operator(text)) return std::nullopt;
  if (text.find("$_") != std::string_view::npos || text.find("$env:") != std::string_view::npos ||
      text.find_first_of("{}") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string lower = util::ascii_lower(text);
  const auto named = std::find_if(kCmdlets.begin(), kCmdlets.end(),
                                  [&lower](const CmdletName& c) { return lower.starts_with(c.lower); });
  if (named == kCmdlets.end()) return std::nullopt;
  // An alias's trailing space is the white space the name must be followed by.
  const std::size_t name_size = named->lower.ends_with(' ') ? named->lower.size() - 1 : named->lower.size();
  std::optional<std::string> form;
  if (named->cmdlet == Cmdlet::select_string) {
    form = select_string_form(text);
  } else if (auto rest = words_after_name(text, name_size)) {
    switch (named->cmdlet) {
      case Cmdlet::child_item:
        if (auto all = agent_core::split_words(text)) form = child_item_form(*all, *rest);
        break;
      case Cmdlet::content:
        if (auto paths = cmdlet_paths(*rest, Cmdlet::content); paths && !paths->empty()) form = "cat " + *paths;
        break;
      case Cmdlet::file_hash:
        if (lower.find("-algorithm") != std::string::npos && lower.find("sha256") == std::string::npos) break;
        if (auto paths = cmdlet_paths(*rest, Cmdlet::file_hash); paths && !paths->empty()) form = "sha256sum " + *paths;
        break;
      case Cmdlet::copy:
      case Cmdlet::move:
        form = copy_or_move_form(*rest, named->cmdlet == Cmdlet::copy ? "cp" : "mv");
        break;
      case Cmdlet::remove:
        if (lower.find("-recurse") != std::string::npos || lower.find("-r ") != std::string::npos) break;
        if (auto paths = cmdlet_paths(*rest, Cmdlet::remove); paths && !paths->empty()) form = "rm " + *paths;
        break;
      case Cmdlet::select_string:
        break;
    }
  }
  if (!form) return std::nullopt;
  return CoreutilsCommand{std::move(*form)};
}

std::optional<CommandIntent> command_intent(IntentMode mode, std::string_view command) {
  using namespace powershell_policy_detail;
  auto parsed = agent_core::parse_simple_command(command);
  if (!parsed) return std::nullopt;
  if (mode == IntentMode::office_script) {
    if (!is_office_create_script(*parsed) || parsed->args.size() < 2) return std::nullopt;
    for (const std::string& arg : parsed->args) {
      if (arg == "-h" || arg == "--help" || arg == "--version") return std::nullopt;
    }
    return CommandIntent{CommandIntent::Kind::office_script, parsed->args};
  }
  if (powershell_rewrite_enabled()) {
    if (auto mapped = mapped_powershell_command(command)) {
      parsed = agent_core::parse_simple_command(mapped->command);
      if (!parsed) return std::nullopt;
    }
  }
  const std::string program = util::ascii_lower(parsed->program);
  if (program != "ls" && program != "ls.exe" && program != "dir") return std::nullopt;
  Words paths;
  for (const std::string& arg : parsed->args) {
    const std::string lower = util::ascii_lower(arg);
    if (arg == "-l" || arg == "-a" || arg == "-la" || arg == "-al") continue;
    if (program == "dir" && (lower == "/a" || lower == "/b")) continue;
    if (arg.starts_with('-') || arg.starts_with('/')) return std::nullopt;
    paths.push_back(arg);
  }
  if (paths.empty()) paths.emplace_back(".");
  return CommandIntent{CommandIntent::Kind::listing, std::move(paths)};
}

}  // namespace hadrel::app::shell_tool
