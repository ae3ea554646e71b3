// The closed set of target formats of document conversion, in the order that
// lists of available targets follow. Pure; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/core.h>

namespace hadrel::types {

enum class ConvertTarget : std::uint8_t { pdf, docx, xlsx, pptx, html, md, txt, png, jpg };

inline constexpr std::array<ConvertTarget, 9> kConvertTargets = {
    ConvertTarget::pdf, ConvertTarget::docx, ConvertTarget::xlsx, ConvertTarget::pptx, ConvertTarget::html,
    ConvertTarget::md,  ConvertTarget::txt,  ConvertTarget::png,  ConvertTarget::jpg};

// Lower case, without a dot; also the value of the conversion tool's "to" parameter.
std::string_view convert_target_name(ConvertTarget target) noexcept;

}  // namespace hadrel::types

// Writes the name bare: width, fill and precision of the field are not applied.
template <>
struct fmt::formatter<hadrel::types::ConvertTarget> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class FormatContext>
  auto format(hadrel::types::ConvertTarget target, FormatContext& ctx) const {
    const std::string_view name = hadrel::types::convert_target_name(target);
    return std::copy(name.begin(), name.end(), ctx.out());
  }
};
