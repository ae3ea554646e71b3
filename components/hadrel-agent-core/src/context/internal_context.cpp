#include <hadrel_agent_core/context/internal_context.hpp>

#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

std::string remove_all(std::string_view text, std::string_view needle) {
  if (needle.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t found = text.find(needle, pos);
    if (found == std::string_view::npos) break;
    out.append(text.substr(pos, found - pos));
    pos = found + needle.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string internal_context_open_tag(std::string_view source) {
  std::string tag(kInternalContextOpenTag);
  tag.append(" source=\"");
  tag.append(source);
  tag.append("\">");
  return tag;
}

std::string wrap_internal_context(std::string_view source, std::string_view text) {
  const std::string body = remove_all(util::trim_unicode(text), kInternalContextCloseTag);
  if (util::is_blank(body)) return {};
  std::string out = internal_context_open_tag(source);
  out.push_back('\n');
  out.append(body);
  out.push_back('\n');
  out.append(kInternalContextCloseTag);
  return out;
}

}  // namespace hadrel::agent_core
