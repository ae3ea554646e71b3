// Cutting long tool output to a byte limit at character boundaries, so the
// result stays valid UTF-8: the head with a notice, or head and tail with a
// marker in between. Pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::agent_core {

// The default notice; "{n}" becomes the number of bytes kept.
inline constexpr std::string_view kTruncationNotice = "\n…[输出过长，已截断 {n} 字节]";
// Exactly 50 bytes.
inline constexpr std::string_view kHeadTailMarker = "\n…（中间输出已省略；保留首尾）…\n";

// A copy when the text fits; else the head up to the last character boundary
// at or before `limit`, followed by the notice (the default when none is given;
// an empty one adds nothing) with every "{n}" replaced by the bytes kept.
std::string truncate_with_notice(std::string_view text, std::size_t limit,
                                 std::optional<std::string_view> notice = std::nullopt);

// A copy when the text fits; else head, marker and tail, at most `limit` bytes.
// REQUIRES: limit >= 50.
std::string keep_head_and_tail(std::string_view text, std::size_t limit);

}  // namespace hadrel::agent_core
