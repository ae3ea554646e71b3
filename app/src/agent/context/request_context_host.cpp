#include <hadrel_lib/agent/context/request_context_host.hpp>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include <hadrel_lib/agent/context/expert_folder.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_context {
namespace request_context_host_detail {

// The whole file, or none when it cannot be read or is not a regular file inside the
// folder: an expert folder comes from outside, so a link in it must not lead elsewhere.
std::optional<std::string> read_text(const std::filesystem::path& folder, std::string_view name) {
  std::error_code ec;
  const std::filesystem::path real_folder = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path path = std::filesystem::canonical(folder / name, ec);
  if (ec || path.parent_path() != real_folder || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::string display_name_of(const std::filesystem::path& folder, std::string_view id) {
  const std::optional<std::string> text = read_text(folder, "meta.json");
  if (!text) return std::string(id);
  const nlohmann::json meta = nlohmann::json::parse(*text, nullptr, false);
  if (!meta.is_object()) return std::string(id);
  const auto name = meta.find("name");
  if (name == meta.end() || !name->is_string()) return std::string(id);
  return name->get<std::string>();
}

}  // namespace request_context_host_detail

bool skill_entry_usable(const RunSkillEntry& entry) { return entry.enabled && entry.complete; }

std::optional<agent_core::CapturedImage> RequestContextHost::captured_image(std::string_view name) const {
  const RequestRunStore* store = parts_.run_store;
  if (!store) return std::nullopt;
  const auto found = store->entries.find(name);
  if (found != store->entries.end()) return found->second;
  if (store->closed) return agent_core::CapturedImage{};
  return std::nullopt;
}

std::string RequestContextHost::display_path(std::string_view name) const {
  if (parts_.run_store) {
    const auto found = parts_.run_store->aliases.find(name);
    if (found != parts_.run_store->aliases.end()) return found->second;
  }
  return std::string(name);
}

std::optional<std::string> RequestContextHost::skill_body(std::string_view name) const {
  if (!parts_.skills) {
    if (!parts_.installed_skills) return std::nullopt;
    return parts_.installed_skills->lookup_global_skill_body(name);
  }
  const RunSkillEntry* entry = parts_.skills->find_run_skill_entry(name);
  if (!entry || !skill_entry_usable(*entry)) return std::nullopt;
  if (entry->body_partial) {
    std::string notice(kPartialSkillBodyHead);
    notice += entry->name;
    notice += "：";
    notice += entry->body;
    notice += kPartialSkillBodyTail;
    return notice;
  }
  return entry->body;
}

std::optional<agent_core::ExpertGuidance> RequestContextHost::expert_guidance(std::string_view raw_id) const {
  namespace d = request_context_host_detail;
  if (!expert_id_valid(raw_id)) return std::nullopt;
  const std::string id(util::trim_unicode(raw_id));
  if (parts_.loaded_experts) {
    auto loaded = parts_.loaded_experts->find_loaded_expert(id);
    if (!loaded) return std::nullopt;
    if (*loaded) return std::move(**loaded);
  }
  const auto folder = resolve_expert_folder(parts_.experts_root ? *parts_.experts_root : experts_directory(), id);
  if (!folder) return std::nullopt;
  std::optional<std::string> prompt = d::read_text(*folder, "PROMPT.md");
  if (!prompt || util::is_blank(*prompt)) return std::nullopt;
  return agent_core::ExpertGuidance{d::display_name_of(*folder, id), id, std::move(*prompt)};
}

std::optional<std::string> RequestContextHost::skill_resource(std::string_view name, std::string_view path) const {
  if (parts_.skills) {
    std::string normalised(path);
    for (char& c : normalised) {
      if (c == '\\') c = '/';
    }
    const RunSkillEntry* entry = parts_.skills->find_run_skill_entry(name);
    if (entry && skill_entry_usable(*entry)) {
      const auto found = entry->resources.find(normalised);
      if (found != entry->resources.end()) return found->second;
    }
  }
  if (!parts_.installed_skills) return std::nullopt;
  return parts_.installed_skills->read_skill_resource(name, path);
}

}  // namespace hadrel::app::agent_context
