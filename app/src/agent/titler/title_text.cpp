#include <hadrel_lib/agent/titler/session_titler.hpp>

#include <hadrel_device/model_profiles.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_util/char_count.hpp>
#include <hadrel_util/text.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace hadrel::app::agent_titler {
namespace title_text_detail {

constexpr std::size_t kTitleChars = 24;

bool is_title_edge(char32_t cp) {
  return cp == U'\t' || cp == U' ' || cp == U'"' || cp == U'\u201C' || cp == U'\u201D' || cp == U'\u300C' ||
         cp == U'\u300D' || cp == U'\u300E' || cp == U'\u300F';
}

std::string strip_title_edges(std::string_view text) {
  const std::u32string cps = util::code_points(text);
  std::size_t begin = 0;
  std::size_t end = cps.size();
  while (begin < end && is_title_edge(cps[begin])) ++begin;
  while (end > begin && is_title_edge(cps[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) util::append_utf8(out, cps[i]);
  return out;
}

std::string_view drop_prefix(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// The title candidate before its edges are cleaned.
std::string raw_title(std::string_view answer) {
  std::string_view text = util::trim_unicode(answer);
  if (text.starts_with("```")) {
    text.remove_prefix(3);
    if (text.starts_with("json") || text.starts_with("JSON")) text.remove_prefix(4);
    if (text.starts_with("\r\n")) {
      text.remove_prefix(2);
    } else if (text.starts_with("\n")) {
      text.remove_prefix(1);
    }
    if (text.ends_with("```")) text.remove_suffix(3);
    text = util::trim_unicode(text);
  }
  if (text.starts_with("[")) return {};
  if (text.starts_with("{")) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return {};
    auto title = parsed.find("title");
    if (title == parsed.end() || !title->is_string()) return {};
    return title->get<std::string>();
  }
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(util::trim_unicode(line));
}

}  // namespace title_text_detail

using namespace title_text_detail;

std::optional<std::string> clean_model_title(std::string_view answer) {
  const std::string raw = raw_title(answer);
  std::string title = strip_title_edges(util::trim_unicode(raw));
  std::string_view rest = drop_prefix(title, "标题：");
  if (rest.size() == title.size()) rest = drop_prefix(title, "标题:");
  // The edges again: a title wrapped in quotes after its "标题：" label keeps no quote.
  if (rest.size() != title.size()) title = strip_title_edges(util::trim_unicode(rest));
  title = std::string(util::trim_unicode(title));
  if (util::char_count(title) > kTitleChars) title.resize(util::char_offset(title, kTitleChars));
  if (title.empty()) return std::nullopt;
  return title;
}

std::optional<std::string> fallback_title_from_question(std::string_view question) {
  std::string joined;
  std::string piece;
  std::size_t pos = 0;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined.push_back(' ');
    joined += piece;
    piece.clear();
  };
  while (pos < question.size()) {
    const char32_t cp = util::next_code_point(question, pos);
    if (util::is_unicode_white_space(cp)) {
      flush();
    } else {
      util::append_utf8(piece, cp);
    }
  }
  flush();
  if (joined.empty()) return std::nullopt;
  if (util::char_count(joined) <= kTitleChars) return joined;
  return joined.substr(0, util::char_offset(joined, kTitleChars)) + "…";
}

std::optional<std::string> choose_title_model(const device::ModelProfiles& profiles,
                                              const std::vector<std::string>& available, bool intl_edition) {
  if (available.empty()) return std::nullopt;
  auto is_available = [&](const device::ModelProfile& p) {
    return std::find(available.begin(), available.end(), p.id) != available.end();
  };
  auto has_strength = [](const device::ModelProfile& p, std::string_view word) {
    return std::find(p.strengths.begin(), p.strengths.end(), word) != p.strengths.end();
  };
  std::vector<const device::ModelProfile*> fast;
  for (const auto& p : profiles.profiles) {
    if (is_available(p) && p.tier == "fast") fast.push_back(&p);
  }
  auto narrow = [](std::vector<const device::ModelProfile*>& set, auto keep) {
    std::vector<const device::ModelProfile*> kept;
    for (const auto* p : set)
      if (keep(*p)) kept.push_back(p);
    if (!kept.empty()) set = std::move(kept);
  };
  if (!fast.empty()) {
    narrow(fast, [](const device::ModelProfile& p) { return !p.reasoning; });
    if (intl_edition) {
      narrow(fast, [&](const device::ModelProfile& p) {
        return !has_strength(p, "auto_bias") || p.id == profiles.auto_default;
      });
    }
    // The greatest priority; the later profile wins a tie.
    const device::ModelProfile* best = fast.front();
    for (const auto* p : fast)
      if (p->priority >= best->priority) best = p;
    return best->id;
  }
  std::vector<const device::ModelProfile*> helpers;
  for (const auto& p : profiles.profiles) {
    if (!is_available(p)) continue;
    if (p.tier == "fast" || has_strength(p, "intent") || has_strength(p, "tool_exec") || has_strength(p, "file_read")) {
      helpers.push_back(&p);
    }
  }
  std::stable_sort(helpers.begin(), helpers.end(),
                   [](const auto* a, const auto* b) { return a->priority > b->priority; });
  if (helpers.empty()) return std::nullopt;
  return helpers.front()->id;
}

std::optional<std::string> first_question(const std::vector<repos::MessageRecord>& messages) {
  for (const auto& m : messages) {
    if (m.role == "user" && !util::is_blank(m.content)) return m.content;
  }
  return std::nullopt;
}

}  // namespace hadrel::app::agent_titler
