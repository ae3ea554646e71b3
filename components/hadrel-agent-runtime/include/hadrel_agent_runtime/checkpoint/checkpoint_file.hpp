// The session checkpoint on disk: `checkpoint.md` in the session's directory
// (a structured Markdown body of eleven fixed sections, then a coverage
// marker saying which messages it covers), overflow files of sections that
// outgrew it (`checkpoint-s<N>.md`) and the degraded file written after
// repeated writer failures (`checkpoint-fallback.md`). Here are the file
// format, the read side, the conversation excerpt given to the writer, and
// the guarded, atomic write. Every write of a session's files holds that
// session's file lock. Diagnostics are single lines beginning "[checkpoint] ".
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <hadrel_repos/message_record.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::agent_runtime {

inline constexpr std::string_view kCheckpointFileName = "checkpoint.md";
inline constexpr std::string_view kCheckpointFallbackFileName = "checkpoint-fallback.md";
inline constexpr std::string_view kCoverageMarkerPrefix = "\n<!-- hadrel-checkpoint-coverage-v1 ";
inline constexpr std::size_t kCheckpointExcerptChars = 24000;
inline constexpr std::size_t kSectionSpillChars = 1500;
inline constexpr std::size_t kSpillFileMaxBytes = 200000;
inline constexpr std::uint32_t kCheckpointFailureLimit = 3;

// Where a diagnostic line goes (standard error unless a test says otherwise).
using CheckpointDiagnostics = std::function<void(std::string_view line)>;
CheckpointDiagnostics stderr_checkpoint_diagnostics();

// The starting content of a checkpoint: title, note and eleven sections with placeholders.
std::string_view checkpoint_skeleton() noexcept;

// The eleven heading lines ("## §1 当前意图", ...), in order.
const std::vector<std::string>& checkpoint_heading_lines();

struct CheckpointCoverage {
  std::optional<std::string> covered_through_message_id;
  std::optional<std::string> next_message_id;
  std::uint64_t next_char_offset = 0;
  std::string body_hash;
  bool operator==(const CheckpointCoverage&) const = default;
};

// The body and coverage of a text that ends in a valid marker (its body hash
// matches the body in front of it); none otherwise.
std::optional<std::pair<std::string, CheckpointCoverage>> parse_checkpoint_coverage(std::string_view text);

// The marker text: the prefix, the coverage as compact JSON, " -->".
std::string checkpoint_coverage_marker(const CheckpointCoverage& coverage);

// At least 8 of the sections 1..11 are present and the body lines beyond
// headings, guidance lines and placeholders hold at least 80 characters.
bool checkpoint_text_is_usable(std::string_view text);

inline constexpr std::size_t kCheckpointContextChars = 6000;
inline constexpr std::string_view kCheckpointContextCut = "…（部分内容因预算截断，完整文件在磁盘上）";
// The checkpoint as the model is given it: the body in front of a valid
// coverage marker (else the whole text), a longer one cut to its first 6,000
// characters and the cut note.
std::string checkpoint_text_for_context(std::string_view text);

// `checkpoint.md` of the session directory exists and is usable.
bool checkpoint_is_usable(const std::filesystem::path& session_dir);

// The content of `checkpoint.md` when readable and not blank, else that of
// `checkpoint-fallback.md` under the same test, else none.
std::optional<std::string> read_existing_checkpoint(const std::filesystem::path& session_dir);

// The first `limit` characters and "…" for a longer text; a shorter one unchanged.
std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t limit);

// A backslash in front of every line whose text (after leading white space) begins with "## §".
std::string escape_section_headings(std::string_view text);

// The messages as role-labelled entries ("【用户】", "【助手】", "【助手→工具】",
// "【工具结果】"), bounded to the last 24000 characters.
std::string render_message_transcript(const std::vector<repos::MessageRecord>& messages);

struct CheckpointExcerpt {
  std::string text;
  CheckpointCoverage coverage;  // what the checkpoint covers once the excerpt is in
};

// The conversation added since the coverage, within 24000 characters; a user
// message may be cut and continued later, other messages are taken whole.
CheckpointExcerpt build_checkpoint_excerpt(const std::vector<repos::MessageRecord>& messages,
                                           const CheckpointCoverage& coverage);

// The reply trimmed, without a surrounding code fence of three backquotes.
std::string strip_code_fence(std::string_view reply);

// Each of "## §1" .. "## §11" occurs in the text.
bool has_all_section_headings(std::string_view text);

// The writer's instructions.
std::string_view checkpoint_writer_prompt() noexcept;

// The writer's user message.
std::string checkpoint_writer_user_message(std::string_view existing, std::string_view task_tree,
                                           std::string_view excerpt);

enum class CheckpointOutcome : std::uint8_t {
  written,
  nop_usable,
  nop_missing,
  failed,
  wait_timed_out,
  stale_generation,
};

// "Written", "NopUsable", "NopMissing", "Failed", "WaitTimedOut", "StaleGeneration".
std::string_view checkpoint_outcome_name(CheckpointOutcome outcome) noexcept;

// What a write of a session's checkpoint files needs.
struct CheckpointWriteTarget {
  std::string session_id;
  std::filesystem::path session_dir;
  std::string db_path;
  util::CancellationToken cancel;
  std::uint64_t captured_slot = 0;  // the session's generation when the writer began
  CheckpointDiagnostics diagnostics;
};

// Writes the validated text with its coverage: overflow files for sections
// over 1500 characters, the body with a fresh marker through a temporary file,
// the removal of stale overflow files and of the degraded file, and the
// session's checkpoint cursor. A session reverted or deleted before or during
// the write gives StaleGeneration (and nothing of this write remains).
CheckpointOutcome persist_checkpoint(const CheckpointWriteTarget& target, std::string_view text,
                                     CheckpointCoverage coverage);

// The degraded file's text around a transcript of the messages.
std::string degraded_checkpoint_text(std::string_view transcript);

// Writes `checkpoint-fallback.md` unless the session changed meanwhile; the error text on failure.
std::expected<void, std::string> write_checkpoint_fallback(const CheckpointWriteTarget& target,
                                                           std::string_view content);

}  // namespace hadrel::agent_runtime
