#include <hadrel_types/convert_target.hpp>

namespace hadrel::types {

std::string_view convert_target_name(ConvertTarget target) noexcept {
  static constexpr std::array<std::string_view, 9> kNames = {"pdf", "docx", "xlsx", "pptx", "html",
                                                             "md",  "txt",  "png",  "jpg"};
  const auto index = static_cast<std::size_t>(target);
  return index < kNames.size() ? kNames[index] : std::string_view{};
}

}  // namespace hadrel::types
