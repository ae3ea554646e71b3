// The per-run options a client sends as keys of the `context` object of
// agent.run. Each key is read on its own; a key that does not decode fails
// the request with -32602 "invalid context.<key>: <decoder text>". Pure.
#pragma once

#include <hadrel_repos/message_json_columns.hpp>
#include <hadrel_repos/model_assignments.hpp>
#include <hadrel_repos/run_hints.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::runs {

inline constexpr std::int32_t kInvalidParamsCode = -32602;

struct RunOptionError {
  std::int32_t code = kInvalidParamsCode;
  std::string message;
  bool operator==(const RunOptionError&) const = default;
};

template <class T>
using RunOptionResult = std::expected<T, RunOptionError>;

// On, off or unset.
enum class TriState { unset, off, on };

struct RunOptions {
  std::optional<repos::ModelAssignment> model_selection{};
  std::optional<std::vector<std::string>> auto_disabled_model_ids{};
  std::optional<std::vector<repos::Attachment>> attachments{};
  std::optional<std::map<std::string, bool>> model_thinking_enabled{};
  std::optional<std::map<std::string, std::uint64_t>> model_context_windows{};
  std::optional<repos::RunHints> run_hints{};
  TriState interactive_approval = TriState::unset;
  TriState enable_thinking = TriState::unset;
  TriState unattended = TriState::unset;
  std::optional<std::string> knowledge_context{};
  std::optional<std::string> browser_context{};
  std::optional<std::string> scene_context{};
  std::optional<std::string> entry{};
  std::optional<std::string> language{};  // a supported interface language code
};

// The typed readers: absent for a missing key or null.
RunOptionResult<std::optional<repos::ModelAssignment>> read_model_selection(const nlohmann::json& context);
RunOptionResult<std::optional<std::vector<std::string>>> read_auto_disabled_model_ids(const nlohmann::json& context);
RunOptionResult<std::optional<std::vector<repos::Attachment>>> read_attachments(const nlohmann::json& context);
RunOptionResult<std::optional<std::map<std::string, bool>>> read_model_thinking_enabled(const nlohmann::json& context);
RunOptionResult<std::optional<std::map<std::string, std::uint64_t>>> read_model_context_windows(
    const nlohmann::json& context);
RunOptionResult<std::optional<repos::RunHints>> read_run_hints(const nlohmann::json& context);

// The lenient readers never fail: a wrong type is unset or absent.
TriState read_lenient_bool(const nlohmann::json& context, std::string_view key);
std::optional<std::string> read_non_blank_text(const nlohmann::json& context, std::string_view key);
std::optional<std::string> read_language(const nlohmann::json& context);

// Every key in the agent backend's order, stopping at the first error.
RunOptionResult<RunOptions> read_run_options(const nlohmann::json& context);

}  // namespace hadrel::app::runs
