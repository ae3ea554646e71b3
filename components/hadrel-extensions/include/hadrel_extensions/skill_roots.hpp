// The skills a run is bound to, as the shell tool sees them: their root
// directories, the one root that stands for "the" skill of the run, the ids of
// installed skills by root, a skill's configured variables and the quoting of
// a path for a command line. The installed-skill catalogue is not part of this
// build: until it registers its skills, no root has an id.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::db {
class DbConnection;
}  // namespace hadrel::db

namespace hadrel::extensions {

struct InstalledSkill {
  std::string id;
  std::filesystem::path dir;
};

// Replaces the installed-skill catalogue, in its order. Safe for concurrent use.
void set_installed_skills(std::vector<InstalledSkill> skills);
std::vector<InstalledSkill> installed_skills();

// The distinct canonical directories of the bound skills, then of the extra
// paths (a directory that cannot be resolved counts as written).
std::vector<std::string> bound_skill_roots(const std::vector<std::string>& skill_dirs,
                                           const std::vector<std::string>& extra_paths = {});

// The only bound root; with several, the root of the last installed skill
// whose root is bound; none otherwise.
std::optional<std::string> sole_bound_skill_root(const std::vector<std::string>& skill_dirs);

std::optional<std::string> skill_id_for_root(std::string_view root);
// The ids of the roots that have one, in root order.
std::vector<std::string> skill_ids_for_roots(const std::vector<std::string>& roots);

// The setting "skill_config:{id}" as variable name to value; empty when it is
// missing, unreadable or not a JSON object of texts.
std::map<std::string, std::string> read_skill_config(db::DbConnection& connection, std::string_view skill_id);

// Outside double quotes: a path with white space or one of % & ( ) < > ^ | in
// double quotes, inner double quotes as \"; inside: only those escaped.
std::string shell_quote_path(std::string_view path, bool inside_double_quotes);

}  // namespace hadrel::extensions
