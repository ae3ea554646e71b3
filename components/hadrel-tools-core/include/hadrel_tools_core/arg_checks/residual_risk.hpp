// Residual risks a finished run reports: recognising "none" answers and the
// section appended to replies in IM chats. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::tools_core {

// True when the trimmed text only says that there is no residual risk.
bool is_placeholder_risk_text(std::string_view text);

struct ResidualRiskFacts {
  std::optional<std::string> residual_risk;
  std::optional<std::string> unverified;
  std::vector<std::string> system_residual;
};

// Empty without items; else "\n\n【残余风险】" and the items joined by "；",
// cut to 400 characters followed by "…".
std::string residual_risk_section(const ResidualRiskFacts& facts);

}  // namespace hadrel::tools_core
