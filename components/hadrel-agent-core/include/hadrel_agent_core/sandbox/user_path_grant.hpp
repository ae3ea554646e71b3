// Paths as users name them (home forms, the Desktop/Downloads/Documents/
// Pictures folders by name, quotes), the tests whether a user's words mention
// a path, and the per-run directory grants kept in the run's sandbox policy.
// Safe for concurrent use; the path functions read HOME and the file system only.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>

namespace hadrel::agent_core {

struct FolderAlias {
  std::string name;
  bool counts_at_end = true;  // non-ASCII alias: an occurrence at the very end counts
};

struct KnownUserFolder {
  std::string path;
  std::vector<FolderAlias> aliases;
};

// HOME when set and not empty, else the account database's; empty when none.
std::string user_home_dir();

// Desktop, Downloads, Documents, Pictures under the home directory; none without one.
std::vector<KnownUserFolder> known_user_folders();
std::vector<KnownUserFolder> known_user_folders(std::string_view home);

std::string strip_path_quotes(std::string_view text);
bool is_absolute_path_text(std::string_view text);

std::optional<std::string> resolve_known_folder_alias(std::string_view text, std::string_view base_dir,
                                                      const std::vector<KnownUserFolder>& folders);
std::string expand_user_path(std::string_view text, std::string_view base_dir);
std::string expand_user_path(std::string_view text, std::string_view base_dir, std::string_view home);
std::string absolutize_user_path(std::string_view base_dir, std::string_view path);
// Quotes stripped, home forms expanded, made absolute against `base_dir`.
std::string resolve_command_path(std::string_view base_dir, std::string_view raw);

// Both texts with "\" as "/" and lower-cased: equal, or the candidate continues the base with "/".
bool path_within_ci(std::string_view base, std::string_view candidate);
// False for an empty needle; else a plain or a lower-cased containment.
bool contains_ci(std::string_view haystack, std::string_view needle);
bool mentions_known_folder(std::string_view text, const KnownUserFolder& folder);
bool mentions_folder_of_path(std::string_view text, std::string_view path, const std::vector<KnownUserFolder>& folders);
bool mentions_path(std::string_view text, std::string_view path, const std::vector<KnownUserFolder>& folders);
bool user_text_mentions_path(std::string_view text, std::string_view path);
std::optional<std::string> known_folder_containing(std::string_view path);

// The policy's extra roots, then the write grants not already listed.
std::vector<std::string> effective_write_roots(const SandboxPolicy& policy);

// The run sandbox registry: run id to the run's shared policy. Safe for concurrent use.
void register_run_sandbox(std::string_view run_id, std::shared_ptr<const SandboxPolicy> policy);
void unregister_run_sandbox(std::string_view run_id);
std::shared_ptr<const SandboxPolicy> registered_run_sandbox(std::string_view run_id);

// The granted directory, or "缺少 runId", "缺少路径", "无效授权目录",
// "运行已结束或未登记沙箱策略，请重新发起任务后再授权", "授权根过宽（盘符或用户主目录）".
std::expected<std::string, std::string> grant_run_access_directory(std::string_view run_id, std::string_view path);
std::expected<std::string, std::string> grant_run_write_root(std::string_view run_id, std::string_view path,
                                                             bool is_directory);
std::pair<std::optional<std::string>, std::optional<std::string>> grant_run_paths(std::string_view run_id,
                                                                                  std::string_view path,
                                                                                  bool also_write);

// Offers a path a command will write to the run's grants: added when it is not
// writable yet and the user's text mentions it (or, not strict, its folder).
// True when the path is writable afterwards.
bool offer_path_grant(const SandboxPolicy& policy, std::string_view path, std::string_view user_text, bool strict);

}  // namespace hadrel::agent_core
