// The loop breaker of model replies: a reply that degenerated into one
// sentence (or a short group of sentences) repeated many times is cut after
// the first occurrence, and the model is told what happened. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::agent_core {

struct RepeatedSentenceLoop {
  std::string kept_text;  // up to the end of the unit's first occurrence, trailing white space removed
  std::string unit;       // the repeated segments joined without separator
  std::uint32_t count = 0;
  bool operator==(const RepeatedSentenceLoop&) const = default;
};

// Segments end at "。", "." and line feeds. A unit of 1 to 4 segments that
// repeats at least 6 times back to back at the end of the reply and has at
// least 8 characters is a loop; the most repeated unit wins, the shorter on
// a tie. When the whole reply shows none, its last segment (a trailing
// fragment) is left out and the search runs once more.
std::optional<RepeatedSentenceLoop> detect_repeated_sentence_loop(std::string_view reply);

// "[输出异常] 你上一轮的回复退化成了重复同一句话（「<first 40 characters>…」连续 <k> 次），..."
std::string repeated_sentence_notice(const RepeatedSentenceLoop& loop);

}  // namespace hadrel::agent_core
