// A skill as the skill catalogue lists it, and a skill that a plugin brings.
// Plain values.
#pragma once

#include <optional>
#include <string>

namespace hadrel::app::agent_setup {

struct SkillCatalogEntry {
  std::string id;
  std::string name;
  std::string file_path;  // the skill's manifest file
  std::optional<std::string> version;
  std::string source;     // "learned" for a learned skill
  bool operator==(const SkillCatalogEntry&) const = default;
};

struct PluginSkill {
  std::string plugin_id;
  SkillCatalogEntry entry;
};

}  // namespace hadrel::app::agent_setup
