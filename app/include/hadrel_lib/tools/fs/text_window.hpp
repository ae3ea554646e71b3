// How `read_file` cuts a text into what the model sees: numbered line
// windows of texts held in memory, a streaming window reader for large
// files, the continue hint, the raster-image test and the optional
// multi-range read. Readers keep nothing between calls; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_tools_core/types/agent_tool.hpp>
#include <hadrel_util/cancellation_token.hpp>
#include <hadrel_util/io_error.hpp>
#include <hadrel_util/jail_dir.hpp>

namespace hadrel::app::tools_fs {

struct TextWindow {
  bool has_start = false;
  std::uint64_t start = 0;
  bool has_end = false;
  std::uint64_t end = 0;
  bool range_given() const noexcept { return has_start || has_end; }
};

// lineStart (else offset), lineEnd (else limit counted from the start);
// only non-negative JSON integers count.
TextWindow text_window_from_arguments(const nlohmann::json& arguments);

// Whole text without a range; otherwise the numbered lines of the window, cut
// to 65,536 bytes with the notice that names the bytes kept.
std::string window_text(std::string_view text, const TextWindow& window);

// Appends "\n\n…[还有未返回的行。用 lineStart={n} 续读]".
void append_continue_hint(std::string& text, std::uint64_t n);

// Streams the window out of a file; without an end and a start, lines 1..400
// and the continue hint when more follow. With a jail entry the file is opened
// inside the jail (128 MiB limit). Blocking; tests the token between buffers.
util::IoResult<std::string> read_text_window(const std::string& path, const util::JailParent* jail_entry,
                                             const TextWindow& window, const util::CancellationToken& token);

// By the extension, else by the first bytes (PNG, JPEG, GIF, WebP, BMP).
bool is_raster_image(std::string_view extension, std::string_view head) noexcept;

// HADREL_READ_FILE_LINE_RANGES is exactly "on".
bool line_ranges_enabled();

// The `lineRanges` property of the `read_file` schema.
nlohmann::json line_ranges_schema();

// The multi-range branch of `read_file`, from its argument checks to the reply.
boost::asio::awaitable<tools_core::ToolOutput> read_line_ranges(const tools_core::ToolContext& context,
                                                                const nlohmann::json& arguments,
                                                                std::string resolved_path, std::string extension);

}  // namespace hadrel::app::tools_fs
