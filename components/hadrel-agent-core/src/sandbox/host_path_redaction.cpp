#include <hadrel_agent_core/sandbox/host_path_redaction.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace host_path_redaction_detail {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace host_path_redaction_detail

std::string redact_host_paths(std::string_view text, const SandboxPolicy& policy, std::string_view home) {
  using host_path_redaction_detail::replace_all;
  std::string out(text);
  if (out.empty() || !policy.mask_host_paths) return out;

  std::vector<std::pair<std::string, std::string>> pairs;
  if (!policy.workspace_root.empty()) pairs.emplace_back(policy.workspace_root, "<workspace>");
  if (!policy.app_data_root.empty()) pairs.emplace_back(policy.app_data_root, "<app_data>");
  if (!home.empty()) pairs.emplace_back(std::string(home), "<home>");
  for (std::size_t i = 0; i < policy.extra_roots.size(); ++i) {
    // A root too short to mask keeps its number.
    if (policy.extra_roots[i].size() >= 2) pairs.emplace_back(policy.extra_roots[i], fmt::format("<authorized:{}>", i + 1));
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

  for (const auto& [path, token] : pairs) {
    if (path.size() <= 1) continue;
    replace_all(out, path, token);
    std::string backslashed = path;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    if (backslashed != path) replace_all(out, backslashed, token);
  }
  return out;
}

std::string redact_host_paths(std::string_view text, const SandboxPolicy& policy) {
  return redact_host_paths(text, policy, util::env_var("HOME").value_or(std::string()));
}

}  // namespace hadrel::agent_core
