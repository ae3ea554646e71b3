#include <hadrel_agent_core/shell/shell_risk.hpp>

#include <hadrel_agent_core/context/turn_utils.hpp>
#include <hadrel_agent_core/shell/risk_paths.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace shell_risk_detail {

std::vector<std::string> blank_split(std::string_view text) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

bool is_option_word(std::string_view word) { return !word.empty() && (word[0] == '-' || word[0] == '/'); }

}  // namespace shell_risk_detail

std::string permission_mode_label(std::string_view run_mode, std::string_view mode_text) {
  if (run_mode != "plan") return std::string(mode_text);
  switch (parse_agent_mode_alias(mode_text)) {
    case 0:
      return "restricted";
    case 2:
      return "accept_edits";
    case 4:
      return "explore";
    default:
      return "normal";
  }
}

PermissionVerdict permission_verdict(std::optional<std::string_view> rule_word, bool approval_required,
                                     bool approval_forced, bool allowed_for_session, bool external_write_exception) {
  if (rule_word && *rule_word == "deny") return PermissionVerdict::deny;
  const bool blocked = approval_forced && !external_write_exception;
  const bool permitted = allowed_for_session || external_write_exception || !approval_required;
  if (permitted && !blocked) return PermissionVerdict::allow;
  if (rule_word && *rule_word == "allow" && !permitted && !approval_forced) return PermissionVerdict::allow;
  return PermissionVerdict::ask;
}

std::string program_word(std::string_view word) {
  std::string_view text = util::trim_unicode(word);
  while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
  const auto parts = shell_risk_detail::blank_split(text);
  std::string first = parts.empty() ? std::string() : parts.front();
  if (auto cut = first.find_last_of("/\\"); cut != std::string::npos) first.erase(0, cut + 1);
  return strip_exe_suffix(util::ascii_lower(first));
}

bool is_start_word(std::string_view word) {
  const std::string program = program_word(word);
  return program == "start" || program == "start-process";
}

bool start_runs_in_background(std::string_view start_word, const std::vector<std::string>& following) {
  auto words = shell_risk_detail::blank_split(start_word);
  if (!words.empty()) words.erase(words.begin());
  words.insert(words.end(), following.begin(), following.end());
  for (const std::string& word : words) {
    if (util::ascii_lower(word) == "/b") return true;
    if (shell_risk_detail::is_option_word(word)) continue;
    return false;
  }
  return false;
}

bool is_gui_launch_command(std::string_view platform, std::string_view command) {
  const std::string_view trimmed = util::trim_unicode(command);
  if (trimmed.empty()) return false;
  const std::vector<std::string> words = split_shell_words(trimmed);
  if (words.empty()) return false;
  const std::string program = program_word(words.front());
  if (platform == "macos") return program == "open";
  if (platform == "linux" || platform == "freebsd" || platform == "openbsd" || platform == "netbsd") {
    return program == "xdg-open";
  }
  if (platform != "windows") return false;
  if (program == "explorer") return true;
  if (program == "start" || program == "start-process") {
    return !start_runs_in_background(words.front(), {words.begin() + 1, words.end()});
  }
  if (program != "cmd") return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string word = util::ascii_lower(words[i]);
    if (word == "/c" || word == "-c") {
      if (i + 1 >= words.size() || !is_start_word(words[i + 1])) return false;
      return !start_runs_in_background(words[i + 1], {words.begin() + static_cast<std::ptrdiff_t>(i) + 2, words.end()});
    }
    if (shell_risk_detail::is_option_word(word)) continue;
    return false;
  }
  return false;
}

bool is_gui_launch_any_platform(std::string_view command) {
  return is_gui_launch_command("windows", command) || is_gui_launch_command("macos", command) ||
         is_gui_launch_command("linux", command);
}

std::string_view current_platform_name() noexcept {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "linux";
#endif
}

}  // namespace hadrel::agent_core
