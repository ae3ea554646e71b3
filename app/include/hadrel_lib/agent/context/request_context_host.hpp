// The host the request-message build of one sampling request asks for the
// run's resources: shared entries registered for the run with their alias
// map, skill bodies and resource files (the run's skill catalogue, else the
// installed skills) and expert persona prompts (the loaded experts, else the
// expert's folder). A small value that borrows everything it reads; used by
// one request build at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_agent_core/context/request_build_env.hpp>

namespace hadrel::app::agent_context {

// One skill of a run's catalogue as a request reads it.
struct RunSkillEntry {
  std::string name;
  std::string body;
  bool body_partial = false;  // the body was not fully loaded
  bool enabled = true;
  bool complete = true;
  std::map<std::string, std::string, std::less<>> resources;  // relative path with "/" -> text
};

// An entry may be served: enabled and complete.
bool skill_entry_usable(const RunSkillEntry& entry);

// The run's skill catalogue, filled by the skills subsystem.
class RunSkillCatalogue {
 public:
  virtual ~RunSkillCatalogue() = default;
  virtual const RunSkillEntry* find_run_skill_entry(std::string_view name) const = 0;
};

// The skills installed on this machine, asked when the run has no catalogue
// entry; none answers every refusal (unknown or unusable skill, unlisted or
// escaping path, missing file).
class InstalledSkills {
 public:
  virtual ~InstalledSkills() = default;
  virtual std::optional<std::string> lookup_global_skill_body(std::string_view name) const = 0;
  virtual std::optional<std::string> read_skill_resource(std::string_view name, std::string_view path) const = 0;
};

// The process-wide experts the plugin catalogues loaded, looked up under
// their normalised ids; an error when the registry could not be built.
class LoadedExperts {
 public:
  virtual ~LoadedExperts() = default;
  virtual std::expected<std::optional<agent_core::ExpertGuidance>, std::string> find_loaded_expert(
      std::string_view id) const = 0;
};

// A run-level record of shared entries by name with an alias map; a closed
// store serves no names outside its map.
struct RequestRunStore {
  std::map<std::string, agent_core::CapturedImage, std::less<>> entries;
  std::map<std::string, std::string, std::less<>> aliases;
  bool closed = false;
};

inline constexpr std::string_view kPartialSkillBodyHead = "[技能正文未完整加载] ";
inline constexpr std::string_view kPartialSkillBodyTail = "。请用 use_skill 检查；不得依据缺失或截断的步骤执行。";

struct RequestContextHostParts {
  const RunSkillCatalogue* skills = nullptr;
  const RequestRunStore* run_store = nullptr;
  const agent_core::RequestImageLimits* root = nullptr;
  bool request_flag = false;  // keep the first body of a skill loaded twice
  const InstalledSkills* installed_skills = nullptr;  // none: no installed skill answers
  const LoadedExperts* loaded_experts = nullptr;      // none: no expert is loaded by a catalogue
  std::optional<std::filesystem::path> experts_root;  // none: this process's experts directory
};

class RequestContextHost final : public agent_core::RequestBuildEnv {
 public:
  explicit RequestContextHost(RequestContextHostParts parts) : parts_(std::move(parts)) {}

  std::optional<agent_core::CapturedImage> captured_image(std::string_view name) const override;
  bool has_request_limits() const override { return parts_.root != nullptr; }
  const agent_core::RequestImageLimits* request_limits() const override { return parts_.root; }
  bool allows_path_inspection() const override { return !parts_.run_store || !parts_.run_store->closed; }
  std::string display_path(std::string_view name) const override;
  bool keep_first_skill_body() const override { return parts_.request_flag; }
  std::optional<std::string> skill_body(std::string_view name) const override;
  std::optional<agent_core::ExpertGuidance> expert_guidance(std::string_view id) const override;
  std::optional<std::string> skill_resource(std::string_view name, std::string_view path) const override;

 private:
  RequestContextHostParts parts_;
};

}  // namespace hadrel::app::agent_context
