#include <hadrel_extensions/skill_roots.hpp>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include <hadrel_db/connection.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::extensions {

namespace skill_roots_detail {

struct Catalogue {
  std::mutex mutex;
  std::vector<InstalledSkill> skills;
};

Catalogue& catalogue() {
  static Catalogue instance;
  return instance;
}

std::string canonical_or_written(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path.string() : canonical.string();
}

void append_distinct(std::vector<std::string>& roots, const std::string& root) {
  if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
}

}  // namespace skill_roots_detail

void set_installed_skills(std::vector<InstalledSkill> skills) {
  auto& c = skill_roots_detail::catalogue();
  std::lock_guard lock(c.mutex);
  c.skills = std::move(skills);
}

std::vector<InstalledSkill> installed_skills() {
  auto& c = skill_roots_detail::catalogue();
  std::lock_guard lock(c.mutex);
  return c.skills;
}

std::vector<std::string> bound_skill_roots(const std::vector<std::string>& skill_dirs,
                                           const std::vector<std::string>& extra_paths) {
  using namespace skill_roots_detail;
  std::vector<std::string> roots;
  for (const auto* list : {&skill_dirs, &extra_paths}) {
    for (const std::string& dir : *list) {
      if (!util::is_blank(dir)) append_distinct(roots, canonical_or_written(dir));
    }
  }
  return roots;
}

std::optional<std::string> sole_bound_skill_root(const std::vector<std::string>& skill_dirs) {
  const std::vector<std::string> roots = bound_skill_roots(skill_dirs);
  if (roots.size() == 1) return roots.front();
  std::optional<std::string> sole;
  for (const InstalledSkill& skill : installed_skills()) {
    const std::string root = skill_roots_detail::canonical_or_written(skill.dir);
    if (std::find(roots.begin(), roots.end(), root) != roots.end()) sole = root;
  }
  return sole;
}

std::optional<std::string> skill_id_for_root(std::string_view root) {
  for (const InstalledSkill& skill : installed_skills()) {
    if (skill_roots_detail::canonical_or_written(skill.dir) == root) return skill.id;
  }
  return std::nullopt;
}

std::vector<std::string> skill_ids_for_roots(const std::vector<std::string>& roots) {
  std::vector<std::string> ids;
  for (const std::string& root : roots) {
    if (auto id = skill_id_for_root(root)) ids.push_back(std::move(*id));
  }
  return ids;
}

std::map<std::string, std::string> read_skill_config(db::DbConnection& connection, std::string_view skill_id) {
  auto stored = repos::get_setting_value(connection, "skill_config:" + std::string(skill_id));
  if (!stored || !*stored) return {};
  const nlohmann::json parsed = nlohmann::json::parse(**stored, nullptr, false);
  if (!parsed.is_object()) return {};
  std::map<std::string, std::string> config;
  for (const auto& [name, value] : parsed.items()) {
    if (!value.is_string()) return {};
    config.emplace(name, value.get<std::string>());
  }
  return config;
}

std::string shell_quote_path(std::string_view path, bool inside_double_quotes) {
  std::string escaped;
  for (const char c : path) {
    if (c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  if (inside_double_quotes) return escaped;
  bool needs_quotes = false;
  std::size_t pos = 0;
  while (pos < path.size() && !needs_quotes) {
    const char32_t cp = util::next_code_point(path, pos);
    needs_quotes = util::is_unicode_white_space(cp) ||
                   (cp < 0x80 && std::string_view("%&()<>^|").find(static_cast<char>(cp)) != std::string_view::npos);
  }
  return needs_quotes ? "\"" + escaped + "\"" : std::string(path);
}

}  // namespace hadrel::extensions
