#include <hadrel_tools_core/arg_checks/residual_risk.hpp>

#include <array>

#include <hadrel_util/text.hpp>

namespace hadrel::tools_core {

namespace residual_risk_detail {

constexpr std::array<std::string_view, 15> kNoneAnswers = {"-",       "/",      "na",    "无",   "n/a",
                                                           "nil",     "—",      "none",  "无。", "没有",
                                                           "暂无",    "no risk", "无风险", "没有。", "no residual"};
constexpr std::string_view kSeeBelowPrefix = "见下方系统条目";
constexpr std::string_view kSeeSystemPrefix = "see system";
constexpr std::size_t kSectionMaxChars = 400;

}  // namespace residual_risk_detail

bool is_placeholder_risk_text(std::string_view text) {
  using namespace residual_risk_detail;
  text = util::trim_unicode(text);
  if (text.empty()) return true;
  if (text.size() > 20 && text.starts_with(kSeeBelowPrefix)) return true;
  const std::string lower = util::ascii_lower(text);
  for (const std::string_view answer : kNoneAnswers) {
    if (lower == answer) return true;
  }
  return lower.size() >= 10 && std::string_view(lower).starts_with(kSeeSystemPrefix);
}

std::string residual_risk_section(const ResidualRiskFacts& facts) {
  using namespace residual_risk_detail;
  std::string joined;
  bool any = false;
  const auto add = [&](std::string_view item) {
    if (any) joined += "；";
    joined += util::trim_unicode(item);
    any = true;
  };
  for (const auto* risk : {&facts.residual_risk, &facts.unverified}) {
    if (*risk && !is_placeholder_risk_text(**risk)) add(**risk);
  }
  for (const std::string& item : facts.system_residual) {
    if (!util::is_blank(item)) add(item);
  }
  if (!any) return {};

  const std::u32string chars = util::code_points(joined);
  if (chars.size() > kSectionMaxChars) {
    std::string cut;
    for (std::size_t i = 0; i < kSectionMaxChars; ++i) util::append_utf8(cut, chars[i]);
    joined = std::move(cut) + "…";
  }
  return "\n\n【残余风险】" + joined;
}

}  // namespace hadrel::tools_core
