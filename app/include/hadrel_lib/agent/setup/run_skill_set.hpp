// The skill set of a run: assembled once per run from the required skill
// bindings, the installed catalogue and the plugins' skills (the first set
// stored in the run's slot is used by every later pass), the check of every
// required binding against it on each pass, and the `use_skill` tool. The
// skill set itself (records, lookup, rendering, the tool) belongs to the
// skills subsystem, reached through the ports below; a run without a skills
// port has no skill set, and a required binding then fails the run as not available.
#pragma once

#include <hadrel_lib/agent/setup/plugin_setup.hpp>
#include <hadrel_lib/agent/setup/skill_catalog_entry.hpp>
#include <hadrel_tools_core/types/tool_registry.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::agent_setup {

inline constexpr std::uint64_t kMaxSkillCatalogueBudget = 6000;
inline constexpr std::string_view kSkillBindingNotAvailable = "RUN_SKILL_BINDING_NOT_AVAILABLE";
inline constexpr std::string_view kSkillBindingMismatch = "RUN_SKILL_BINDING_SNAPSHOT_MISMATCH";

// The skills a run must use in a pinned form.
struct RequiredSkillBindings {
  std::vector<SkillCatalogEntry> entries;         // binding order
  std::map<std::string, std::string> digests;     // skill id -> expected manifest digest
};

struct ResolvedSkill {
  bool learned = false;
  SkillCatalogEntry entry;
  std::optional<std::string> manifest_digest;
};

// The plugin packages folder as written and as the file system resolves it.
struct ExcludedRoots {
  std::filesystem::path absolute;
  std::filesystem::path canonical;
};

struct SkillSetConfig {
  ExcludedRoots excluded;
  std::vector<std::string> diagnostic_lines;
  std::uint64_t catalogue_budget = 0;
};

// A run's skill set. Safe for concurrent use.
class RunSkillSet {
 public:
  virtual ~RunSkillSet() = default;
  virtual void insert_installed(const SkillCatalogEntry& entry) = 0;
  virtual void insert_plugin(const PluginSkill& skill) = 0;
  // By id (also written "/skill:<id>"), else the one skill of that name.
  virtual std::optional<ResolvedSkill> lookup(std::string_view id) const = 0;
  virtual void set_unavailable(const std::map<std::string, std::string>& capabilities) = 0;
};

class RunSkillPort {
 public:
  virtual ~RunSkillPort() = default;
  virtual std::vector<SkillCatalogEntry> load_skill_catalog(const std::filesystem::path& skills_dir,
                                                            std::string_view memory_scope) = 0;
  virtual std::shared_ptr<RunSkillSet> create_skill_set(const SkillSetConfig& config) = 0;
  // The `use_skill` tool over the set; null when the build has none.
  virtual tools_core::ToolHandle use_skill_tool(std::string_view locale, std::uint64_t output_budget,
                                                std::shared_ptr<RunSkillSet> skills) = 0;
};

// "- <scope> [<code>] <message>".
std::string plugin_diagnostic_line(const PluginDiagnostic& diagnostic);
// min(tool-output budget / 5, 6000).
std::uint64_t skill_catalogue_budget(std::uint64_t tool_output_budget);
ExcludedRoots excluded_skill_roots(const std::filesystem::path& packages_dir);
// The folder holding `file_path` lies under either form of the excluded root.
bool under_excluded_root(std::string_view file_path, const ExcludedRoots& roots);
// The bound entries first, then the catalogue entries of other ids.
std::vector<SkillCatalogEntry> skill_entry_list(const std::optional<RequiredSkillBindings>& bindings,
                                                std::vector<SkillCatalogEntry> catalogue);

struct SkillSetInput {
  std::filesystem::path skills_dir;
  std::string memory_scope;
  std::uint64_t tool_output_budget = 0;
  std::shared_ptr<const PluginRuntimeSnapshot> plugins;
  const RequiredSkillBindings* bindings = nullptr;
};

// The run's skill set, built into `slot` when it is empty (none without a port).
std::shared_ptr<RunSkillSet> run_skill_set(RunSkillPort* port, std::shared_ptr<RunSkillSet>& slot,
                                           const SkillSetInput& input);

// The required bindings against the set: none when all hold, else the whole
// failure message.
std::optional<std::string> check_skill_bindings(const RunSkillSet* skills, const RequiredSkillBindings* bindings);

}  // namespace hadrel::app::agent_setup
