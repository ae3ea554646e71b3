#include <hadrel_agent_core/shell/output_truncation.hpp>

#include <cassert>

namespace hadrel::agent_core {

namespace output_truncation_detail {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string replace_count(std::string_view notice, std::size_t kept) {
  const std::string count = std::to_string(kept);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = notice.find("{n}", pos);
    if (hit == std::string_view::npos) break;
    out.append(notice.substr(pos, hit - pos));
    out += count;
    pos = hit + 3;
  }
  out.append(notice.substr(pos));
  return out;
}

}  // namespace output_truncation_detail

std::string truncate_with_notice(std::string_view text, std::size_t limit, std::optional<std::string_view> notice) {
  using namespace output_truncation_detail;
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && is_continuation(text[cut])) --cut;
  std::string out(text.substr(0, cut));
  out += replace_count(notice.value_or(kTruncationNotice), cut);
  return out;
}

std::string keep_head_and_tail(std::string_view text, std::size_t limit) {
  using output_truncation_detail::is_continuation;
  assert(limit >= kHeadTailMarker.size());
  if (text.size() <= limit) return std::string(text);
  const std::size_t room = limit > kHeadTailMarker.size() ? limit - kHeadTailMarker.size() : 0;
  std::size_t head = room / 2;
  while (head > 0 && is_continuation(text[head])) --head;
  std::size_t tail = text.size() - (room - room / 2);
  while (tail < text.size() && is_continuation(text[tail])) ++tail;
  std::string out(text.substr(0, head));
  out += kHeadTailMarker;
  out.append(text.substr(tail));
  return out;
}

}  // namespace hadrel::agent_core
