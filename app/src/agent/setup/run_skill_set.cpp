#include <hadrel_lib/agent/setup/run_skill_set.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace hadrel::app::agent_setup {
namespace run_skill_set_detail {

namespace skill_fs = std::filesystem;

skill_fs::path normal(const skill_fs::path& p) {
  skill_fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

bool path_within(const skill_fs::path& root_path, const skill_fs::path& path_in) {
  if (root_path.empty()) return false;
  const skill_fs::path root = normal(root_path);
  const skill_fs::path path = normal(path_in);
  auto mismatch = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return mismatch.first == root.end();
}

// The deepest existing ancestor resolved, the missing components appended again.
skill_fs::path resolve_existing(const skill_fs::path& absolute) {
  std::vector<skill_fs::path> missing;
  skill_fs::path probe = absolute;
  std::error_code ec;
  while (!probe.empty()) {
    if (skill_fs::exists(probe, ec)) {
      skill_fs::path resolved = skill_fs::canonical(probe, ec);
      if (ec) return absolute;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
      return resolved;
    }
    if (probe == probe.parent_path()) break;
    missing.push_back(probe.filename());
    probe = probe.parent_path();
  }
  return absolute;
}

}  // namespace run_skill_set_detail

using namespace run_skill_set_detail;

std::string plugin_diagnostic_line(const PluginDiagnostic& d) {
  return fmt::format("- {} [{}] {}", d.scope, d.code, d.message);
}

std::uint64_t skill_catalogue_budget(std::uint64_t tool_output_budget) {
  return std::min<std::uint64_t>(tool_output_budget / 5, kMaxSkillCatalogueBudget);
}

ExcludedRoots excluded_skill_roots(const skill_fs::path& packages_dir) {
  ExcludedRoots roots;
  if (packages_dir.empty()) return roots;
  if (packages_dir.string().starts_with("/")) {
    roots.absolute = packages_dir;
  } else {
    std::error_code ec;
    const skill_fs::path cwd = skill_fs::current_path(ec);
    roots.absolute = ec ? packages_dir : cwd / packages_dir;
  }
  roots.canonical = resolve_existing(roots.absolute);
  return roots;
}

bool under_excluded_root(std::string_view file_path, const ExcludedRoots& roots) {
  const skill_fs::path folder = skill_fs::path(std::string(file_path)).parent_path();
  if (path_within(roots.absolute, folder)) return true;
  std::error_code ec;
  const skill_fs::path resolved = skill_fs::weakly_canonical(folder, ec);
  return !ec && path_within(roots.canonical, resolved);
}

std::vector<SkillCatalogEntry> skill_entry_list(const std::optional<RequiredSkillBindings>& bindings,
                                                std::vector<SkillCatalogEntry> catalogue) {
  if (!bindings) return catalogue;
  std::vector<SkillCatalogEntry> out = bindings->entries;
  std::set<std::string> bound;
  for (const auto& e : bindings->entries) bound.insert(e.id);
  for (auto& e : catalogue) {
    if (!bound.contains(e.id)) out.push_back(std::move(e));
  }
  return out;
}

std::shared_ptr<RunSkillSet> run_skill_set(RunSkillPort* port, std::shared_ptr<RunSkillSet>& slot,
                                           const SkillSetInput& input) {
  if (slot || !port) return slot;
  SkillSetConfig config;
  if (input.plugins) {
    for (const auto& d : input.plugins->diagnostics) config.diagnostic_lines.push_back(plugin_diagnostic_line(d));
  }
  std::optional<RequiredSkillBindings> bindings;
  if (input.bindings) bindings = *input.bindings;
  auto entries = skill_entry_list(bindings, port->load_skill_catalog(input.skills_dir, input.memory_scope));
  config.catalogue_budget = skill_catalogue_budget(input.tool_output_budget);
  config.excluded = excluded_skill_roots(input.plugins ? skill_fs::path(input.plugins->packages_dir) : skill_fs::path());
  auto skills = port->create_skill_set(config);
  if (!skills) return slot;
  for (const auto& entry : entries) {
    if (!under_excluded_root(entry.file_path, config.excluded)) skills->insert_installed(entry);
  }
  if (input.plugins && input.plugins->skills) {
    for (const auto& skill : *input.plugins->skills) skills->insert_plugin(skill);
  }
  slot = std::move(skills);
  return slot;
}

std::optional<std::string> check_skill_bindings(const RunSkillSet* skills, const RequiredSkillBindings* bindings) {
  if (!bindings || bindings->entries.empty()) return std::nullopt;
  for (const auto& bound : bindings->entries) {
    const auto resolved = skills ? skills->lookup(bound.id) : std::nullopt;
    if (!resolved) return std::string(kSkillBindingNotAvailable);
    std::optional<std::string> expected_digest;
    if (auto it = bindings->digests.find(bound.id); it != bindings->digests.end()) expected_digest = it->second;
    if (resolved->learned || resolved->entry.file_path != bound.file_path || resolved->entry.version != bound.version ||
        resolved->manifest_digest != expected_digest) {
      return std::string(kSkillBindingMismatch);
    }
  }
  return std::nullopt;
}

}  // namespace hadrel::app::agent_setup
