// Splits streamed answer text into visible text and reasoning written between
// "<think>" and "</think>" tags, holding back a tag cut between two chunks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hadrel::llm {

// One released piece of split text.
struct TextSegment {
  std::string text;
  bool reasoning = false;
  bool operator==(const TextSegment&) const = default;
};

// Per-stream state; owned by one stream task, never shared.
struct ThinkTagSplitter {
  std::string pending;
  bool inside = false;
};

// Appends `chunk` and returns, in text order, the segments that can be released now.
std::vector<TextSegment> think_split_push(ThinkTagSplitter& splitter, std::string_view chunk);

// Releases what is still pending (reasoning when inside) and resets the splitter.
std::vector<TextSegment> think_split_flush(ThinkTagSplitter& splitter);

}  // namespace hadrel::llm
