#include <hadrel_agent_core/sandbox/text_cut.hpp>

#include <string>

namespace hadrel::agent_core {

std::size_t utf8_floor_boundary(std::string_view text, std::size_t limit) noexcept {
  if (limit >= text.size()) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string cut_text_with_notice(std::string_view text, std::size_t limit, std::optional<std::string_view> notice) {
  if (text.size() <= limit) return std::string(text);
  const std::size_t kept = utf8_floor_boundary(text, limit);
  std::string out(text.substr(0, kept));
  std::string_view templ = notice.value_or(kDefaultCutNotice);
  const std::string count = std::to_string(kept);
  for (std::size_t i = 0; i < templ.size();) {
    if (templ.substr(i, 3) == "{n}") {
      out += count;
      i += 3;
    } else {
      out += templ[i++];
    }
  }
  return out;
}

}  // namespace hadrel::agent_core
