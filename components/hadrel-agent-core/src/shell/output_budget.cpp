#include <hadrel_agent_core/shell/output_budget.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace output_budget_detail {

std::uint64_t clamp_budget(std::uint64_t bytes) {
  return std::min(std::max(bytes, kToolOutputBudgetMin), kToolOutputBudgetMax);
}

// t / 100 × the window, truncated toward zero.
std::uint64_t share_of(double percent, std::uint64_t window) {
  const double bytes = percent / 100.0 * static_cast<double>(window);
  if (bytes >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(bytes);
}

const std::string* find_override(const std::map<std::string, std::string>& overrides, std::string_view tool) {
  if (auto it = overrides.find(std::string(tool)); it != overrides.end()) return &it->second;
  const std::string* chosen = nullptr;
  std::size_t chosen_len = 0;
  for (const auto& [key, value] : overrides) {
    if (!key.ends_with('*')) continue;
    const std::string_view prefix = std::string_view(key).substr(0, key.size() - 1);
    if (!tool.starts_with(prefix)) continue;
    if (chosen == nullptr || prefix.size() > chosen_len) {
      chosen = &value;
      chosen_len = prefix.size();
    }
  }
  if (chosen != nullptr) return chosen;
  if (auto it = overrides.find("*"); it != overrides.end()) return &it->second;
  return nullptr;
}

std::optional<double> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> override_bytes(std::string_view value, std::uint64_t window) {
  const std::string_view trimmed = util::trim_unicode(value);
  if (trimmed.ends_with('%')) {
    const auto percent = parse_decimal(util::trim_unicode(trimmed.substr(0, trimmed.size() - 1)));
    if (!percent || window == 0 || *percent < 1.0 || *percent > 100.0) return std::nullopt;
    return clamp_budget(share_of(*percent, window));
  }
  const std::string lower = util::ascii_lower(trimmed);
  std::string_view number = lower;
  std::uint64_t unit = 1;
  if (lower.ends_with('k')) {
    number = util::trim_unicode(number.substr(0, number.size() - 1));
    unit = 1000;
  } else if (lower.ends_with('m')) {
    number = util::trim_unicode(number.substr(0, number.size() - 1));
    unit = 1000000;
  }
  const auto count = util::parse_plus_decimal_u64(number);
  if (!count || *count == 0) return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(*count, unit, &bytes)) bytes = std::numeric_limits<std::uint64_t>::max();
  return clamp_budget(bytes);
}

}  // namespace output_budget_detail

std::uint64_t resolve_tool_output_budget(std::uint64_t context_window, std::optional<std::uint64_t> explicit_limit,
                                         std::optional<std::uint8_t> percentage, std::string_view tool_name,
                                         const std::map<std::string, std::string>* overrides) {
  using namespace output_budget_detail;
  if (explicit_limit && *explicit_limit != 0) return clamp_budget(*explicit_limit);
  if (overrides != nullptr) {
    if (const std::string* value = find_override(*overrides, tool_name)) {
      if (auto bytes = override_bytes(*value, context_window)) return *bytes;
    }
  }
  if (context_window == 0) return kToolOutputBudgetWithoutWindow;
  if (percentage && *percentage >= 1 && *percentage <= 100) return clamp_budget(share_of(*percentage, context_window));
  return std::min<std::uint64_t>(std::max<std::uint64_t>(share_of(45.0, context_window), 32000), 384000);
}

}  // namespace hadrel::agent_core
