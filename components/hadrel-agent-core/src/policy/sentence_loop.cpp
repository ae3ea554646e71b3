#include <hadrel_agent_core/policy/sentence_loop.hpp>

#include <vector>

#include <fmt/format.h>

#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {
namespace sentence_loop_detail {

struct Segment {
  std::string_view text;  // trimmed
  std::size_t end = 0;    // byte offset just past the segment's delimiter
};

constexpr std::string_view kFullStop = "。";
constexpr std::size_t kMinRepeats = 6;
constexpr std::size_t kMinUnitChars = 8;
constexpr std::size_t kMaxUnitSegments = 4;
constexpr std::size_t kNoticeUnitChars = 40;

std::vector<Segment> split_segments(std::string_view reply) {
  std::vector<Segment> out;
  std::size_t start = 0;
  std::size_t pos = 0;
  const auto close = [&](std::size_t end) {
    const std::string_view trimmed = util::trim_unicode(reply.substr(start, end - start));
    if (!trimmed.empty()) out.push_back({trimmed, end});
    start = end;
  };
  while (pos < reply.size()) {
    if (reply[pos] == '.' || reply[pos] == '\n') {
      close(++pos);
    } else if (reply.substr(pos, kFullStop.size()) == kFullStop) {
      pos += kFullStop.size();
      close(pos);
    } else {
      ++pos;
    }
  }
  if (start < reply.size()) close(reply.size());
  return out;
}

std::size_t char_count(std::string_view text) { return util::code_points(text).size(); }

struct Candidate {
  std::size_t unit_segments = 0;
  std::size_t repeats = 0;
};

std::optional<RepeatedSentenceLoop> search(std::string_view reply, const std::vector<Segment>& segments,
                                           std::size_t n) {
  std::optional<Candidate> best;
  for (std::size_t j = 1; j <= kMaxUnitSegments && 2 * j <= n; ++j) {
    std::size_t k = 1;
    while ((k + 1) * j <= n) {
      bool same = true;
      for (std::size_t i = 0; i < j && same; ++i) {
        same = segments[n - (k + 1) * j + i].text == segments[n - j + i].text;
      }
      if (!same) break;
      ++k;
    }
    std::string unit;
    for (std::size_t i = n - j; i < n; ++i) unit += segments[i].text;
    if (k < kMinRepeats || char_count(unit) < kMinUnitChars) continue;
    if (!best || k > best->repeats) best = Candidate{j, k};
  }
  if (!best) return std::nullopt;
  const std::size_t j = best->unit_segments;
  const std::size_t first = n - j * best->repeats;
  std::string unit;
  for (std::size_t i = n - j; i < n; ++i) unit += segments[i].text;
  std::string_view kept = reply.substr(0, segments[first + j - 1].end);
  // Trailing white space only: the kept text keeps whatever led into the loop.
  while (!kept.empty()) {
    const std::string_view trimmed = util::trim_unicode(kept);
    const std::size_t end = static_cast<std::size_t>(trimmed.data() - kept.data()) + trimmed.size();
    if (end == kept.size()) break;
    kept = kept.substr(0, end);
  }
  return RepeatedSentenceLoop{std::string(kept), std::move(unit), static_cast<std::uint32_t>(best->repeats)};
}

}  // namespace sentence_loop_detail

std::optional<RepeatedSentenceLoop> detect_repeated_sentence_loop(std::string_view reply) {
  namespace d = sentence_loop_detail;
  const std::vector<d::Segment> segments = d::split_segments(reply);
  if (auto found = d::search(reply, segments, segments.size())) return found;
  if (segments.empty()) return std::nullopt;
  return d::search(reply, segments, segments.size() - 1);
}

std::string repeated_sentence_notice(const RepeatedSentenceLoop& loop) {
  const std::u32string points = util::code_points(loop.unit);
  std::string head;
  for (std::size_t i = 0; i < points.size() && i < sentence_loop_detail::kNoticeUnitChars; ++i) {
    util::append_utf8(head, points[i]);
  }
  return fmt::format(
      "[输出异常] 你上一轮的回复退化成了重复同一句话（「{}…」连续 {} "
      "次），已被截断，重复部分不会进入上下文。这通常说明你在复述状态而不是推进任务。本轮不要再复述已经做过的事，"
      "直接发出下一个工具调用；如果卡在某一步不知道怎么继续，用 ask_user 提问。",
      head, loop.count);
}

}  // namespace hadrel::agent_core
