// Tool-output projection: what the model sees of one tool output in this
// turn. Forged receipt markers are escaped, the output is charged against the
// turn's output budget (estimated tokens) and cut to a per-tool head-and-tail
// preview, and whenever the model sees less than the whole output (or, in
// retrieval mode, a long web fetch) the full output is archived under the
// session's "tool-outputs" folder and a receipt is appended. Blocks on the
// file system; the budget needs exclusive access for one call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hadrel::agent_core {

inline constexpr const char* kToolOutputRetrieveEnv = "HADREL_TOOL_OUTPUT_RETRIEVE";
inline constexpr std::uint64_t kDefaultArchiveByteCap = 33'554'432;
inline constexpr std::size_t kChunkIndexPrefixBytes = 524'288;
inline constexpr std::size_t kChunkMaxBytes = 2048;
inline constexpr std::size_t kChunkMaxRanges = 256;
inline constexpr std::string_view kToolOutputsDirName = "tool-outputs";
inline constexpr std::string_view kSearchToolOutputTool = "search_tool_output";

// The run's output budget of one model turn, in estimated tokens.
struct TurnOutputBudget {
  std::uint64_t per_call_cap = 6000;
  std::uint64_t turn_budget = 12000;
  std::uint64_t used = 0;
};

struct ProjectionOptions {
  // 0 decided by HADREL_TOOL_OUTPUT_RETRIEVE, 1 off, anything else on.
  std::uint8_t retrieval_mode = 0;
  std::optional<std::uint64_t> archive_byte_cap;
  std::string run_id;
  // "sessions/<session id>" under the data directory.
  std::optional<std::filesystem::path> session_dir;
  // Used instead of session_dir / "tool-outputs" when present.
  std::optional<std::filesystem::path> archive_dir;
};

struct ProjectionResult {
  std::string text;
  std::optional<std::filesystem::path> archive_path;
  bool receipt_appended = false;
};

using ByteRange = std::pair<std::uint64_t, std::uint64_t>;

ProjectionResult project_tool_output(TurnOutputBudget& budget, std::string_view tool_name, std::string_view call_id,
                                     std::string_view full_output, std::string_view model_text, bool capture_complete,
                                     const ProjectionOptions& options);

// The text when it has at most `cap` characters; else its first 2/3 and last
// 1/3 of `cap` characters around a gap notice, with a receipt re-attached.
std::string preview_head_tail(std::string_view text, std::size_t cap);

// Preview cap in characters of a tool (2400 for tools not listed).
std::size_t tool_preview_cap(std::string_view tool_name) noexcept;

// ASCII letters, digits and "-" kept, every other character "_", at most 120
// characters; "unknown" for an empty text.
std::string sanitize_archive_name_part(std::string_view text);

// Chunk byte ranges (end exclusive) over the first `prefix` bytes, line by line.
std::vector<ByteRange> build_chunk_ranges(std::string_view text, std::size_t prefix);

std::filesystem::path chunk_index_path(const std::filesystem::path& archive_path);

// True for "1", "on", "yes", "true" (trimmed, any case).
bool tool_output_retrieve_enabled(std::optional<std::string_view> value);

}  // namespace hadrel::agent_core
