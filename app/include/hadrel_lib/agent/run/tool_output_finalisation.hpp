// The last step before a tool result goes back into the conversation: host
// paths hidden, web_search freshness watched (one note after a run of stale
// results), the full output archived and projected into the call's budget,
// and a continuation receipt for a cut web page window. Beside it, two
// readers of call arguments: the path a call will write and the skill a
// skill call names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_agent_core/tools_policy/output_projection.hpp>

namespace hadrel::agent_core {
struct SandboxPathPolicy;
}  // namespace hadrel::agent_core

namespace hadrel::app::agent_run {

inline constexpr std::string_view kSearchFreshnessNote =
    "[搜索事实] 连续多次未得到新鲜命中；本次搜索已经正常执行。请结合现有证据自行决定继续、换来源或交付。";
inline constexpr std::size_t kContinuationLimit = 1024;
inline constexpr std::size_t kContinuationReceiptLimit = 4096;

// A web page window of the result.
struct SnapshotWindow {
  std::optional<std::uint64_t> next_offset;
  std::string snapshot_id;
  std::string content_hash;
  std::uint64_t total_chars = 0;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  std::string format;
  std::string mode;
  bool complete = true;
};

struct FinalizeInput {
  std::string tool_name;
  std::string call_id;
  std::string text;
  std::optional<std::string> second_text;
  bool is_error = false;
  std::optional<SnapshotWindow> window;
};

// The run's watch over consecutive web_search results; survives across turns.
struct SearchFreshness {
  std::uint32_t non_fresh_in_a_row = 0;  // saturating
  bool note_given = false;
  std::optional<std::uint32_t> web_search_calls;  // counted only when present
};

enum class SearchFreshnessKind : std::uint8_t { fresh = 0, stale = 1, empty = 2, other = 3 };
enum class RetrievalSetting : std::uint8_t { by_default, on, off };

struct FinalizeContext {
  // Host-path masking of the run; none leaves paths as they are.
  const agent_core::SandboxPathPolicy* redaction = nullptr;
  // Where full outputs are archived; none: no archive.
  std::optional<std::filesystem::path> archive_dir;
  RetrievalSetting retrieval = RetrievalSetting::by_default;
  std::string run_id;
  // The run's tool-output cap in bytes, as the model phases last tightened it; 0: none.
  std::uint64_t output_cap = 0;
};

struct FinalizeResult {
  std::string text;
  std::optional<std::string> second_text;
  bool is_error = false;
  std::optional<SearchFreshnessKind> freshness;  // web_search only
  std::optional<std::string> raw_search_text;    // web_search only, redacted
};

FinalizeResult finalize_tool_output(const FinalizeInput& input, const FinalizeContext& context,
                                    agent_core::TurnOutputBudget& budget, SearchFreshness& freshness);

// The path the call will write, or none.
std::optional<std::string> call_output_path(std::string_view tool_name, std::string_view argument_text);
// "name", then "skillId", then "skill_id": the first present decides and must be a non-empty string.
std::optional<std::string> call_skill_name(std::string_view argument_text);

}  // namespace hadrel::app::agent_run
