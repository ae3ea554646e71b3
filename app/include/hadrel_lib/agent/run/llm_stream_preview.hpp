// The live preview of a file that the model is writing: while the arguments
// of a `write_file` call stream in, an incremental JSON scanner picks out the
// path and the content and hands start, file, chunk and end records to the
// desktop shell's preview sink. Content chunks are rate-limited: one when
// more than 4095 bytes are pending, 60 ms have passed or the content is
// complete. REQUIRES: external synchronization (one response's consumer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace hadrel::app::agent_run {

inline constexpr std::size_t kPreviewChunkBytes = 4095;  // more than this is sent at once
inline constexpr std::chrono::milliseconds kPreviewChunkInterval{60};

struct WritePreviewStart {
  std::string scope;
  std::string preview_id;
  std::string tool_name;
  bool operator==(const WritePreviewStart&) const = default;
};
struct WritePreviewFile {
  std::string scope;
  std::string preview_id;
  std::string resolved_path;
  std::string raw_path;
  std::string display_name;
  std::string kind;  // "markdown", "html" or "text"
  bool operator==(const WritePreviewFile&) const = default;
};
struct WritePreviewChunk {
  std::string scope;
  std::string preview_id;
  std::string content;
  std::uint64_t sequence = 0;  // 1, 2, 3, ... per preview
  bool operator==(const WritePreviewChunk&) const = default;
};
// A closing note says the draft was dropped (the response did not complete).
struct WritePreviewEnd {
  std::string scope;
  std::string preview_id;
  std::optional<std::string> note;
  bool operator==(const WritePreviewEnd&) const = default;
};
using WritePreviewRecord = std::variant<WritePreviewStart, WritePreviewFile, WritePreviewChunk, WritePreviewEnd>;

// The desktop shell's live file preview. Sending never fails toward the caller.
// Implementations are shared: safe for concurrent use.
class WritePreviewSink {
 public:
  virtual ~WritePreviewSink() = default;
  virtual void send(WritePreviewRecord record) = 0;
};

// The incremental scanner of one `write_file` argument text: never re-reads
// earlier text, decodes JSON string escapes (U+FFFD for malformed ones).
struct WritePreviewScanner {
  enum class Target : std::uint8_t { none, key, path, content, other };
  int depth = 0;
  bool in_string = false;
  bool in_escape = false;
  bool in_unicode = false;
  std::uint32_t unicode_value = 0;
  int unicode_digits = 0;
  std::optional<std::uint32_t> pending_high;  // high surrogate waiting for its low half
  std::optional<std::string> current_key;     // the top-level key whose value comes next
  std::string key_text;
  Target target = Target::none;
};

struct WritePreviewState {
  std::string preview_id;
  WritePreviewScanner scanner;
  std::string path;
  bool path_complete = false;
  bool announced = false;
  std::string pending_content;
  bool content_complete = false;
  std::uint64_t chunks = 0;
  std::chrono::steady_clock::time_point last_chunk{};
};

// Resolves a path written in the arguments against the base directory.
using PreviewPathResolver = std::function<std::string(std::string_view base, std::string_view path)>;

// An absolute path normalised as it is; any other joined to `base` first.
std::string resolve_preview_path(std::string_view base, std::string_view path);

// The previews of one response.
struct WritePreviewScope {
  std::string scope_text;
  std::string second_id;
  std::string base_dir;
  PreviewPathResolver resolve = resolve_preview_path;
  std::shared_ptr<WritePreviewSink> sink;  // none: no previews
  std::map<std::uint64_t, WritePreviewState> states;
};

// "markdown" for md/markdown, "html" for htm/html (any ASCII case), else "text".
std::string_view preview_kind(std::string_view raw_path);

// Creates the state of a `write_file` call and sends its start record; nothing
// when the scope has no sink or the call already has a state.
void open_write_preview(WritePreviewScope& scope, std::uint64_t call_index,
                        std::chrono::steady_clock::time_point now);

// Feeds an argument delta of a call with a preview state; other calls are ignored.
void feed_write_preview(WritePreviewScope& scope, std::uint64_t call_index, std::string_view delta,
                        std::chrono::steady_clock::time_point now);

// Ends every preview of the response and forgets them. Without a note the
// pending content goes out as a last chunk first; with one (the response
// failed) it is dropped and the end record carries the note.
void close_write_previews(WritePreviewScope& scope, const std::optional<std::string>& note);

}  // namespace hadrel::app::agent_run
