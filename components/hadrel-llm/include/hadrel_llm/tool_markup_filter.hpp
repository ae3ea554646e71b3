// Tool calls that models write as markup inside the answer text ("<tool_call>"
// blocks and DSML "tool_calls" blocks): withheld from the streamed text and
// announced as tool-call events while streaming, turned into tool calls at the end.
#pragma once

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_llm/think_tags.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hadrel::llm {

// Per-stream state; owned by one stream task, never shared.
struct ToolMarkupFilter {
  enum class Mode { outside, in_tool_call_tag, in_dsml_block };

  std::string pending;
  std::string captured;
  std::vector<std::uint64_t> announced;
  // Every id made over the whole response; survives the flush.
  std::vector<std::string> generated_ids;
  std::uint64_t next_number = 0;
  Mode mode = Mode::outside;
};

// Produced by one step of the filter and consumed at once.
struct FilterOutput {
  std::string visible_text;
  std::vector<LlmStreamEvent> events;
};

// A tool call parsed from markup: name and argument text.
using ParsedTextToolCall = std::pair<std::string, std::string>;

// 1 to 64 bytes, an ASCII letter first, then ASCII letters, digits, "_" or "-".
bool is_valid_text_tool_name(std::string_view name) noexcept;

FilterOutput tool_markup_filter_push(ToolMarkupFilter& filter, std::string_view text);

// Outside a block releases the pending text; inside one drops it unreleased.
FilterOutput tool_markup_filter_flush(ToolMarkupFilter& filter);

// Sends the visible text as one text delta (when not empty), then each event.
void emit_filter_output(FilterOutput output, const LlmEventSink& callback);

std::vector<ParsedTextToolCall> parse_tool_call_block(std::string_view text);
std::optional<ParsedTextToolCall> parse_dsml_invoke(std::string_view text);

// Removes the markup of the final message text and, when the message has no
// native tool calls, appends the calls found there (ids matching those streamed).
void recover_text_tool_calls(std::string& content, std::vector<LlmToolCall>& tool_calls,
                             const ToolMarkupFilter& filter);

}  // namespace hadrel::llm

namespace hadrel::llm {

// The text pipeline of a stream's visible text: reasoning between think tags
// goes out as reasoning deltas; visible text is appended to `content` (markup
// included) and passed through the markup filter to the callback.
void push_visible_text(ThinkTagSplitter& splitter, ToolMarkupFilter& filter, std::string& content,
                       std::string_view chunk, const LlmEventSink& on_event);

// The end of that pipeline: flushes the splitter, then the filter.
void flush_visible_text(ThinkTagSplitter& splitter, ToolMarkupFilter& filter, std::string& content,
                        const LlmEventSink& on_event);

}  // namespace hadrel::llm
