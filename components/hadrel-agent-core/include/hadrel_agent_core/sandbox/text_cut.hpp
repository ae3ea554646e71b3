// Cutting a tool's reply text to a byte budget at a character boundary, with
// a notice saying how much was kept. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::agent_core {

inline constexpr std::string_view kDefaultCutNotice = "\n…[输出过长，已截断 {n} 字节]";

// At most `limit` bytes: unchanged. Longer: cut at the last UTF-8 character
// boundary at or before `limit`, followed by the notice with "{n}" replaced by
// the number of bytes kept. No notice means kDefaultCutNotice; an empty one adds nothing.
std::string cut_text_with_notice(std::string_view text, std::size_t limit,
                                 std::optional<std::string_view> notice = std::nullopt);

// The largest length <= `limit` that does not split a UTF-8 sequence of `text`.
std::size_t utf8_floor_boundary(std::string_view text, std::size_t limit) noexcept;

}  // namespace hadrel::agent_core
