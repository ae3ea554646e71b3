#include <hadrel_tools_core/types/says_none.hpp>

#include <array>
#include <string>

#include <hadrel_util/text.hpp>

namespace hadrel::tools_core {
namespace says_none_detail {

constexpr std::array<std::string_view, 10> kNoneAnswers = {"-", "/", "na", "n/a", "nil", "none", "—", "无", "没有",
                                                           "无风险"};

}  // namespace says_none_detail

bool says_none(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  const std::string lower = util::ascii_lower(trimmed);
  if (lower.empty()) return true;
  for (auto answer : says_none_detail::kNoneAnswers) {
    if (lower == answer || lower == std::string(answer) + "." || lower == std::string(answer) + "。") return true;
  }
  if (lower == "no risk" || lower == "no residual" || lower.starts_with("see system")) return true;
  return trimmed.size() > 20 && trimmed.starts_with("见下方系统");
}

}  // namespace hadrel::tools_core
