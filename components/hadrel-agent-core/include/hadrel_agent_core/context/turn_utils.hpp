// Small utilities around each turn: agent-mode words, office-skill and
// office-document tests, salient-term collection, the session folder, the
// run's work directories, a two-level configuration lookup and the restore of
// a planning machine from a durable snapshot. Pure unless stated.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/llm_types.hpp>

namespace hadrel::agent_core {

// "readonly"/"restricted" 0, "acceptEdits"/"accept_edits"/"accept-edits" 2,
// "auto" 3, "explore"/"explore_readonly" 4, anything else 1 (exact words).
std::uint8_t parse_agent_mode_alias(std::string_view word) noexcept;

bool is_office_skill_id(std::string_view skill_id) noexcept;
bool names_deep_research(const std::vector<std::string>& texts) noexcept;
// A word of some text ends with .pptx/.ppt/.docx/.doc/.xlsx/.xls/.pdf (any ASCII case).
bool mentions_office_document(const std::vector<std::string>& texts);

// Appends the trimmed text once when it looks like a specific term (a path,
// an identifier, a number) rather than a common word.
void collect_salient_term(std::set<std::string>& seen, std::vector<std::string>& terms, std::string_view text);

// base / "sessions" / session id.
std::filesystem::path session_dir_under(const std::filesystem::path& base, std::string_view session_id);

// Empty, a URL-like text, or not absolute (/, \ or a drive letter): false.
bool is_usable_local_path(std::string_view path);

// Distinct directories, the working directory first: a usable path that is a
// directory counts itself, any other usable path its parent. Reads the file system.
std::vector<std::filesystem::path> run_work_directories(const std::string& work_dir,
                                                        const std::optional<std::string>& first_extra,
                                                        const std::optional<std::string>& second_extra);

// A copy of a text part with the given text; other parts are copied unchanged.
llm::LlmContentPart with_replaced_text(const llm::LlmContentPart& part, std::string text);

struct NamedGroup {
  std::string name;
  std::vector<std::pair<std::string, nlohmann::json>> entries;
};

// The first entry of that name in the first group of that name (exact names).
std::optional<nlohmann::json> find_nested_entry(const std::vector<NamedGroup>& groups, std::string_view group,
                                                std::string_view entry);

// The planning machines behind a run's planning slot.
class PlanningMachine {
 public:
  virtual ~PlanningMachine() = default;
  virtual bool is_initial() const = 0;
  virtual bool is_active() const = 0;
};

class PlanningProvider {
 public:
  virtual ~PlanningProvider() = default;
  virtual std::expected<std::unique_ptr<PlanningMachine>, std::string> restore(
      const nlohmann::json& snapshot) const = 0;
};

using PlanningProviderRegistry = std::map<std::string, std::shared_ptr<const PlanningProvider>, std::less<>>;

// One run's planning slot. Safe for concurrent use through `mutex`.
struct PlanningSlot {
  std::mutex mutex;
  std::optional<std::string> provider;  // none: planning disabled
  std::unique_ptr<PlanningMachine> machine;
  bool stepped = false;
  bool active = false;
};

std::expected<void, std::string> restore_planning_machine(PlanningSlot& slot, const PlanningProviderRegistry& registry,
                                                          const nlohmann::json& snapshot);

}  // namespace hadrel::agent_core
