#include <hadrel_lib/agent/run/tool_output_cap.hpp>

#include <algorithm>

#include <hadrel_agent_core/tools_policy/output_projection.hpp>

namespace hadrel::app::agent_run {

std::string cap_model_text(std::string_view text, std::uint64_t cap_bytes) {
  if (cap_bytes == 0 || text.size() <= cap_bytes) return std::string(text);
  // The preview counts characters: shrink it until its bytes fit (multi-byte text needs a few rounds).
  std::size_t chars = static_cast<std::size_t>(std::min<std::uint64_t>(cap_bytes, text.size()));
  std::string preview = agent_core::preview_head_tail(text, chars);
  while (preview.size() > cap_bytes && chars > 1) {
    const auto scaled = static_cast<std::size_t>(static_cast<double>(chars) * static_cast<double>(cap_bytes) /
                                                 static_cast<double>(preview.size()));
    chars = std::clamp<std::size_t>(scaled, 1, chars - 1);
    preview = agent_core::preview_head_tail(text, chars);
  }
  return preview;
}

}  // namespace hadrel::app::agent_run
