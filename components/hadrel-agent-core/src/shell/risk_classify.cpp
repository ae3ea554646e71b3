#include <hadrel_agent_core/shell/risk_classify.hpp>

#include <optional>
#include <string>
#include <vector>

#include <hadrel_agent_core/sandbox/path_rules.hpp>
#include <hadrel_agent_core/sandbox/user_path_grant.hpp>
#include <hadrel_agent_core/shell/risk_paths.hpp>
#include <hadrel_agent_core/shell/risk_recognisers.hpp>
#include <hadrel_agent_core/shell/written_files.hpp>
#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"

namespace hadrel::agent_core {

namespace risk_classify_detail {

namespace v = shell_verdicts;

constexpr unsigned kMaxDepth = 7;

// The words after the command name that are not deletion options; options end at "--".
std::vector<std::string> deletion_operands(std::string_view normalized) {
  std::vector<std::string> words = text_chars::white_space_words(normalized);
  std::vector<std::string> operands;
  bool options_ended = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!options_ended) {
      if (words[i] == "--") {
        options_ended = true;
        continue;
      }
      if (is_deletion_option(words[i])) continue;
    }
    operands.push_back(std::move(words[i]));
  }
  return operands;
}

bool is_session_temp_or_written(const std::string& path, const ShellRiskContext& context) {
  return is_temp_path(path, process_path_check_host()) || is_in_temp_dir(path) ||
         is_written_file(context.session_key, path);
}

// Every word named after the options is a file this session wrote or a temporary file.
bool deletes_only_session_files(std::string_view normalized, const ShellRiskContext& context) {
  bool found = false;
  const std::string base = context.work_dir.value_or(std::string());
  for (const std::string& word : deletion_operands(normalized)) {
    if (word.find_first_of("*?[") != std::string::npos || has_parent_traversal(word)) return false;
    if (!is_session_temp_or_written(absolutize_user_path(base, word), context)) return false;
    found = true;
  }
  return found;
}

// Every word named is in the user's request, as written or as its absolute path.
bool deletion_asked_by_user(std::string_view normalized, const ShellRiskContext& context) {
  if (!context.user_request_text) return false;
  const std::string_view request = util::trim_unicode(*context.user_request_text);
  if (request.empty()) return false;
  const auto folders = known_user_folders();
  const std::string base = context.work_dir.value_or(std::string());
  bool passed = false;
  for (const std::string& word : deletion_operands(normalized)) {
    if (word.find_first_of("*?") != std::string::npos) return false;
    const std::string unquoted = strip_path_quotes(word);
    if (unquoted.empty()) return false;
    const std::string absolute = absolutize_user_path(base, unquoted);
    if (!contains_ci(request, unquoted) && !contains_ci(request, absolute) && !mentions_path(request, absolute, folders)) {
      return false;
    }
    passed = true;
  }
  return passed;
}

bool target_is_fine(const std::string& target, const std::string& resolved, const ShellRiskContext& context) {
  if (is_session_temp_or_written(resolved, context)) return true;
  if (path_within_root(resolved, context.work_dir)) return true;
  for (const std::string& grant : context.path_grants) {
    if (path_within_ci(grant, resolved)) return true;
  }
  if (context.user_request_text) {
    const std::string_view request = util::trim_unicode(*context.user_request_text);
    if (!request.empty() && (contains_ci(request, strip_path_quotes(target)) || contains_ci(request, resolved) ||
                             user_text_mentions_path(request, resolved))) {
      return true;
    }
  }
  return false;
}

std::optional<ShellRiskVerdict> write_target_verdict(std::string_view normalized, const ShellRiskContext& context) {
  const auto targets = command_write_targets(normalized);
  if (targets.empty()) return std::nullopt;
  const std::string base = context.work_dir.value_or(std::string());
  bool outside_any = false;
  for (const std::string& target : targets) {
    bool outside = false;
    if (context.sandbox_mode == 2) {
      outside = is_absolute_path_text(target);
    } else {
      outside = !target_is_fine(target, resolve_command_path(base, target), context);
    }
    if (!outside) continue;
    outside_any = true;
    if (mentions_system_directory(util::ascii_lower(target))) return v::kSystemWrite;
    if (context.sandbox_mode != 2 && mentions_system_directory(util::ascii_lower(absolutize_user_path(base, target)))) {
      return v::kSystemWrite;
    }
  }
  if (outside_any) return v::kExternalWrite;
  return std::nullopt;
}

bool is_deletion_head(std::string_view h) {
  return h == "rmdir" || h == "erase" || h == "del" || h == "rm" || h == "rd";
}

}  // namespace risk_classify_detail

ShellRiskVerdict classify_shell_risk(std::string_view command, const ShellRiskContext& context, bool system_query,
                                     unsigned depth) {
  using namespace risk_classify_detail;
  if (depth > kMaxDepth) return v::kTooDeep;
  const std::string folded = fold_line_continuations(util::trim_unicode(command));
  const std::string n = normalize_shell_command(util::trim_unicode(folded), context);
  const std::string l = util::ascii_lower(n);
  const std::string h = command_program_name(l);
  const bool compound = has_shell_operators(l);

  if (system_query && is_system_settings_query(util::trim_unicode(command))) return v::kSystemQuery;
  if (has_dangerous_substitution(l)) return v::kDangerousSubstitution;
  if (is_high_risk_command(l, h, compound)) {
    if (!compound && is_deletion_head(h) && context.sandbox_mode != 2) {
      if (deletes_only_session_files(n, context)) return v::kSessionArtifactDelete;
      if (deletion_asked_by_user(n, context) && !is_catastrophic_command(l)) return v::kUserDelete;
    }
    return v::kHighRisk;
  }
  if (is_read_only_probe(n)) return v::kReadOnlyProbe;
  if (is_read_only_pipeline(l)) return v::kReadOnly;
  if (auto inner = unwrap_shell_wrapper(l, h)) {
    if (is_trivially_read_only(*inner)) return v::kReadOnly;
    const ShellRiskVerdict verdict = classify_shell_risk(*inner, context, false, depth + 1);
    const std::string inner_head = command_program_name(*inner);
    const bool untrusted =
        verdict.level <= 1 && (inner_head == "cmd" || inner_head == "pwsh" || inner_head == "powershell");
    if (!untrusted) return verdict;
  }
  if (compound && !has_only_expansions(l)) {
    if (auto verdict = write_target_verdict(n, context)) return *verdict;
    if (is_workspace_script_chain(l, context)) return v::kWorkspaceScript;
    return v::kCompound;
  }
  if (is_managed_package_install(l, h)) return v::kManagedPackage;
  if (is_package_install(l, h)) return v::kPackageInstall;
  if (is_read_only_command(l, h)) return v::kReadOnly;
  if (is_workspace_build_or_test(l, h)) return v::kBuildOrTest;
  if (is_workspace_file_tidy(l, h) || is_copy_into_workspace(l, h, context)) return v::kFileTidy;
  if (is_python_script_run(l, h) || is_node_script_run(l, h) || is_pandoc_conversion(l, h) ||
      is_script_file_run(l, h) || is_inline_code_run(l, h)) {
    return write_target_verdict(n, context).value_or(v::kWorkspaceScript);
  }
  if (auto verdict = write_target_verdict(n, context)) return *verdict;
  if (is_workspace_git_write(l, h)) return v::kGitWrite;
  if ((context.sandbox_mode & 1U) != 0 && is_sandboxable_inline_command(l, h)) return v::kSandboxedInline;
  return v::kGeneric;
}

}  // namespace hadrel::agent_core
