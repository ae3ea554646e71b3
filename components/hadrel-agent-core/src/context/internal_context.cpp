#include <hadrel_agent_core/context/internal_context.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include <hadrel_agent_core/tools_policy/tool_call_markup.hpp>
#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"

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

namespace hadrel::agent_core {

namespace internal_context_detail {

constexpr std::array<std::string_view, 10> kDeliveredFileMarkers = {
    "outputs/", "outputs\\", ".docx", ".pptx", ".xlsx", ".pdf", ".png", ".jpg", ".jpeg", ".webp"};

std::vector<std::string_view> non_empty_trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = util::trim_unicode(text.substr(pos, end - pos));
    if (!line.empty()) lines.push_back(line);
    if (end == text.size()) break;
    pos = end + 1;
  }
  return lines;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace internal_context_detail

std::string remove_internal_context_blocks(std::string_view text) { return core::strip_internal_context(text); }

std::string world_state_block(const DurableSectionRenderer& render) {
  std::string body;
  for (std::string_view section : {"checkpoint", "notes", "todos", "tasks"}) {
    auto rendered = render ? render(section) : std::nullopt;
    if (!rendered) continue;
    if (!body.empty()) body.append("\n\n");
    body.append(*rendered);
  }
  return wrap_internal_context(kWorldStateSource, body);
}

bool looks_like_status_text(std::string_view text) {
  namespace d = internal_context_detail;
  if (contains_tool_call_markup(text)) return true;
  const std::string rest_owned = remove_internal_context_blocks(text);
  if (!util::is_blank(text) && util::is_blank(rest_owned)) return true;
  const std::string_view rest = util::trim_unicode(rest_owned);
  if (rest.empty()) return false;
  if (count_numbered_tool_lines(rest) < 2) return false;
  const auto lines = d::non_empty_trimmed_lines(rest);
  if (lines.empty()) return false;
  std::size_t brackets = 0;
  bool all_tool_lines = true;
  for (std::string_view line : lines) {
    if (line.starts_with("【")) {
      const std::size_t chars = text_chars::char_count(line);
      if (chars >= 3 && chars <= 24) brackets += d::count_of(line, "】");
    }
    if (count_numbered_tool_lines(line) == 0) all_tool_lines = false;
  }
  if (brackets > 0) return true;
  if (!all_tool_lines) return false;
  const std::string lower = util::ascii_lower(rest);
  for (std::string_view marker : d::kDeliveredFileMarkers) {
    if (lower.find(marker) != std::string::npos) return false;
  }
  return true;
}

std::string strip_internal_context(std::string_view text) {
  if (looks_like_status_text(text)) return {};
  std::string rest = remove_internal_context_blocks(text);
  if (looks_like_status_text(rest)) return {};
  return rest;
}

std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace hadrel::agent_core
