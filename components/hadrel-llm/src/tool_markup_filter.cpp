#include <hadrel_llm/tool_markup_filter.hpp>

#include <hadrel_llm/json_text.hpp>
#include <hadrel_llm/think_tags.hpp>

#include <hadrel_util/clock.hpp>
#include <hadrel_util/text.hpp>

#include <map>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

namespace hadrel::llm {

namespace tool_markup_detail {

constexpr std::string_view kToolCallOpen = "<tool_call>";
constexpr std::string_view kToolCallClose = "</tool_call>";
constexpr std::size_t kHoldbackLimit = 45;
constexpr std::uint64_t kEmbeddedIndexBase = 10000;

#define TOLVANE_DSML_SEP "[|｜]{1,2}"

struct Patterns {
  RE2 dsml_open{"(?i)<\\s*" TOLVANE_DSML_SEP "\\s*DSML\\s*" TOLVANE_DSML_SEP "\\s*tool_calls\\s*>"};
  RE2 dsml_close{"(?i)<\\s*/\\s*" TOLVANE_DSML_SEP "\\s*DSML\\s*" TOLVANE_DSML_SEP "\\s*tool_calls\\s*>"};
  RE2 dsml_block{"(?s)<\\s*" TOLVANE_DSML_SEP "\\s*DSML\\s*" TOLVANE_DSML_SEP
                 "\\s*tool_calls\\s*>(.*?)<\\s*/\\s*" TOLVANE_DSML_SEP "\\s*DSML\\s*" TOLVANE_DSML_SEP
                 "\\s*tool_calls\\s*>"};
  RE2 dsml_invoke{"(?s)<\\s*" TOLVANE_DSML_SEP "\\s*DSML\\s*" TOLVANE_DSML_SEP
                  "\\s*invoke\\s+name=\"([^\"]+)\"\\s*>(.*?)<\\s*/\\s*" TOLVANE_DSML_SEP
                  "\\s*DSML\\s*" TOLVANE_DSML_SEP "\\s*invoke\\s*>"};
  RE2 dsml_parameter{"(?s)<\\s*" TOLVANE_DSML_SEP "\\s*DSML\\s*" TOLVANE_DSML_SEP
                     "\\s*parameter\\s+name=\"([^\"]+)\"[^>]*>(.*?)<\\s*/\\s*" TOLVANE_DSML_SEP
                     "\\s*DSML\\s*" TOLVANE_DSML_SEP "\\s*parameter\\s*>"};
  RE2 invoke_name{"(?i)invoke\\s+name=\"([^\"]+)\""};
  RE2 function{"<function=([^>\\s]+)"};
  RE2 parameter{"(?s)<parameter=([^>\\s]+)>(.*?)</parameter>"};
  RE2 json_name{"\"name\"\\s*:\\s*\"([^\"]+)\""};
  RE2 blank_lines{"\n{3,}"};

  Patterns() {
    for (const RE2* re : {&dsml_open, &dsml_close, &dsml_block, &dsml_invoke, &dsml_parameter, &invoke_name,
                          &function, &parameter, &json_name, &blank_lines}) {
      // The patterns are fixed; one that does not compile is a programming error.
      if (!re->ok()) std::abort();
    }
  }
};

#undef TOLVANE_DSML_SEP

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// Position and length of a match, with its capture groups.
struct Found {
  std::size_t start = 0;
  std::size_t end = 0;
  std::vector<std::string_view> groups;
};

std::optional<Found> find_first(const RE2& re, std::string_view text, std::size_t from = 0) {
  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups) + 1);
  if (from > text.size() || !re.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED,
                                      sub.data(), static_cast<int>(sub.size()))) {
    return std::nullopt;
  }
  Found found;
  found.start = static_cast<std::size_t>(sub[0].data() - text.data());
  found.end = found.start + sub[0].size();
  for (std::size_t i = 1; i < sub.size(); ++i) {
    // An unmatched optional group has no data; none of the fixed patterns has one.
    found.groups.emplace_back(sub[i].data() == nullptr ? std::string_view{} : std::string_view(sub[i].data(), sub[i].size()));
  }
  return found;
}

std::vector<Found> find_all(const RE2& re, std::string_view text) {
  std::vector<Found> all;
  std::size_t from = 0;
  while (from <= text.size()) {
    auto found = find_first(re, text, from);
    if (!found) break;
    from = found->end > found->start ? found->end : found->end + 1;
    all.push_back(std::move(*found));
  }
  return all;
}

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

std::size_t markup_holdback_len(std::string_view text) {
  const auto lt = text.rfind('<');
  if (lt == std::string_view::npos) return 0;
  if (text.find('>', lt) != std::string_view::npos) return 0;
  const std::size_t len = text.size() - lt;
  return len < kHoldbackLimit ? len : 0;
}

std::string arguments_from_parameters(const std::map<std::string, std::string>& params) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : params) object[key] = value;
  return json_compact_text(object);
}

std::pair<std::string, std::uint64_t> allocate_embedded_tool_id(ToolMarkupFilter& filter) {
  const std::uint64_t n = filter.next_number;
  std::string id = "txt_emb_" + std::to_string(n);
  const std::uint64_t index = n > UINT64_MAX - kEmbeddedIndexBase ? UINT64_MAX : n + kEmbeddedIndexBase;
  filter.next_number = n == UINT64_MAX ? n : n + 1;
  filter.generated_ids.push_back(id);
  return {std::move(id), index};
}

void announce_block_tool_names(ToolMarkupFilter& filter, FilterOutput& out) {
  const auto& re = patterns();
  std::vector<std::string> names;
  for (const auto& found : find_all(re.invoke_name, filter.captured)) {
    std::string name = trimmed(found.groups[0]);
    if (is_valid_text_tool_name(name)) names.push_back(std::move(name));
  }
  if (names.empty()) {
    if (auto fn = find_first(re.function, filter.captured)) {
      std::string name = trimmed(fn->groups[0]);
      if (is_valid_text_tool_name(name)) names.push_back(std::move(name));
    } else if (util::trim_unicode(filter.captured).starts_with('{')) {
      if (auto json_name = find_first(re.json_name, filter.captured)) {
        std::string name = trimmed(json_name->groups[0]);
        if (is_valid_text_tool_name(name)) names.push_back(std::move(name));
      }
    }
  }
  for (std::size_t i = filter.announced.size(); i < names.size(); ++i) {
    auto [id, index] = allocate_embedded_tool_id(filter);
    out.events.push_back(ToolCallStart{std::move(id), names[i], index});
    filter.announced.push_back(index);
  }
}

// Closes the open block: announces what is new and sends the argument texts.
void finish_block(ToolMarkupFilter& filter, FilterOutput& out) {
  announce_block_tool_names(filter, out);
  const auto calls = parse_tool_call_block(util::trim_unicode(filter.captured));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& [name, arguments] = calls[i];
    std::uint64_t index = 0;
    if (i < filter.announced.size()) {
      index = filter.announced[i];
    } else if (is_valid_text_tool_name(name)) {
      auto [id, new_index] = allocate_embedded_tool_id(filter);
      out.events.push_back(ToolCallStart{std::move(id), name, new_index});
      index = new_index;
    } else {
      continue;
    }
    if (!arguments.empty() && arguments != "{}") out.events.push_back(ToolCallArgumentsDelta{arguments, index});
  }
  filter.mode = ToolMarkupFilter::Mode::outside;
  filter.captured.clear();
  filter.announced.clear();
}

std::string base36(std::int64_t value) {
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (value <= 0) return "0";
  auto v = static_cast<std::uint64_t>(value);
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  }
  return out;
}

}  // namespace tool_markup_detail

bool is_valid_text_tool_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 64) return false;
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_letter(name.front())) return false;
  for (char c : name) {
    if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
  }
  return true;
}

FilterOutput tool_markup_filter_push(ToolMarkupFilter& filter, std::string_view text) {
  using namespace tool_markup_detail;
  using Mode = ToolMarkupFilter::Mode;
  const auto& re = patterns();
  FilterOutput out;
  filter.pending.append(text);
  while (!filter.pending.empty()) {
    const std::string_view pending = filter.pending;
    if (filter.mode == Mode::outside) {
      const auto literal = pending.find(kToolCallOpen);
      const auto dsml = find_first(re.dsml_open, pending);
      const bool take_literal =
          literal != std::string_view::npos && (!dsml || literal <= dsml->start);
      if (take_literal || dsml) {
        const std::size_t start = take_literal ? literal : dsml->start;
        const std::size_t end = take_literal ? literal + kToolCallOpen.size() : dsml->end;
        out.visible_text.append(pending.substr(0, start));
        filter.pending.erase(0, end);
        filter.captured.clear();
        filter.announced.clear();
        filter.mode = take_literal ? Mode::in_tool_call_tag : Mode::in_dsml_block;
        continue;
      }
      const std::size_t keep = pending.size() - markup_holdback_len(pending);
      out.visible_text.append(pending.substr(0, keep));
      filter.pending.erase(0, keep);
      break;
    }
    std::optional<std::pair<std::size_t, std::size_t>> close;
    if (filter.mode == Mode::in_tool_call_tag) {
      if (auto at = pending.find(kToolCallClose); at != std::string_view::npos) {
        close.emplace(at, at + kToolCallClose.size());
      }
    } else if (auto found = find_first(re.dsml_close, pending)) {
      close.emplace(found->start, found->end);
    }
    if (close) {
      filter.captured.append(pending.substr(0, close->first));
      filter.pending.erase(0, close->second);
      finish_block(filter, out);
      continue;
    }
    const std::size_t keep = pending.size() - markup_holdback_len(pending);
    filter.captured.append(pending.substr(0, keep));
    filter.pending.erase(0, keep);
    announce_block_tool_names(filter, out);
    break;
  }
  return out;
}

FilterOutput tool_markup_filter_flush(ToolMarkupFilter& filter) {
  FilterOutput out;
  if (filter.mode == ToolMarkupFilter::Mode::outside) out.visible_text = std::move(filter.pending);
  filter.pending.clear();
  filter.captured.clear();
  filter.announced.clear();
  filter.mode = ToolMarkupFilter::Mode::outside;
  return out;
}

void emit_filter_output(FilterOutput output, const LlmEventSink& callback) {
  if (!output.visible_text.empty()) callback(TextDelta{std::move(output.visible_text)});
  for (auto& event : output.events) callback(std::move(event));
}

std::optional<ParsedTextToolCall> parse_dsml_invoke(std::string_view text) {
  using namespace tool_markup_detail;
  const auto& re = patterns();
  auto invoke = find_first(re.dsml_invoke, text);
  if (!invoke) return std::nullopt;
  std::map<std::string, std::string> params;
  for (const auto& param : find_all(re.dsml_parameter, invoke->groups[1])) {
    std::string key = trimmed(param.groups[0]);
    if (key.empty()) continue;
    params[std::move(key)] = trimmed(param.groups[1]);
  }
  return ParsedTextToolCall{trimmed(invoke->groups[0]), arguments_from_parameters(params)};
}

std::vector<ParsedTextToolCall> parse_tool_call_block(std::string_view text) {
  using namespace tool_markup_detail;
  const auto& re = patterns();
  const std::string_view body = util::trim_unicode(text);
  std::vector<ParsedTextToolCall> calls;
  for (const auto& invoke : find_all(re.dsml_invoke, body)) {
    if (auto call = parse_dsml_invoke(body.substr(invoke.start, invoke.end - invoke.start))) {
      calls.push_back(std::move(*call));
    }
  }
  if (!calls.empty()) return calls;
  if (body.starts_with('{')) {
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_object()) {
      const auto name = value.find("name");
      if (name != value.end() && name->is_string()) {
        const auto arguments = value.find("arguments");
        std::string args = arguments != value.end() && arguments->is_object() ? json_compact_text(*arguments) : "{}";
        calls.emplace_back(name->get<std::string>(), std::move(args));
        return calls;
      }
    }
  }
  if (auto fn = find_first(re.function, body)) {
    std::map<std::string, std::string> params;
    for (const auto& param : find_all(re.parameter, body)) {
      params[std::string(param.groups[0])] = trimmed(param.groups[1]);
    }
    calls.emplace_back(std::string(fn->groups[0]), arguments_from_parameters(params));
  }
  return calls;
}

void recover_text_tool_calls(std::string& content, std::vector<LlmToolCall>& tool_calls,
                             const ToolMarkupFilter& filter) {
  using namespace tool_markup_detail;
  const auto& re = patterns();
  const std::string_view text = content;
  if (text.find(kToolCallOpen) == std::string_view::npos && !find_first(re.dsml_block, text)) return;

  std::string visible;
  std::vector<LlmToolCall> extracted;
  std::size_t p = 0;
  while (p < text.size()) {
    struct Candidate {
      std::size_t start, end;
      std::string_view inside;
    };
    std::optional<Candidate> literal;
    if (auto open = text.find(kToolCallOpen, p); open != std::string_view::npos) {
      const std::size_t inner = open + kToolCallOpen.size();
      if (auto close = text.find(kToolCallClose, inner); close != std::string_view::npos) {
        literal = Candidate{open, close + kToolCallClose.size(), text.substr(inner, close - inner)};
      }
    }
    std::optional<Candidate> dsml;
    if (auto found = find_first(re.dsml_block, text, p)) dsml = Candidate{found->start, found->end, found->groups[0]};
    const std::optional<Candidate> chosen = dsml && (!literal || dsml->start < literal->start) ? dsml : literal;
    if (!chosen) {
      visible.append(text.substr(p));
      break;
    }
    visible.append(text.substr(p, chosen->start - p));
    auto calls = parse_tool_call_block(util::trim_unicode(chosen->inside));
    if (calls.empty()) {
      visible.append(text.substr(chosen->start, chosen->end - chosen->start));
    } else {
      for (auto& [name, arguments] : calls) {
        const std::size_t n = extracted.size() + 1;
        LlmToolCall call;
        call.id = "txt_" + base36(util::now_unix_ms()) + "_" + std::to_string(n);
        call.name = std::move(name);
        call.arguments = std::move(arguments);
        extracted.push_back(std::move(call));
      }
    }
    p = chosen->end;
  }
  if (extracted.empty()) return;

  RE2::GlobalReplace(&visible, re.blank_lines, "\n\n");
  content = trimmed(visible);
  if (!tool_calls.empty()) return;
  for (std::size_t k = 0; k < extracted.size(); ++k) {
    if (k < filter.generated_ids.size()) extracted[k].id = filter.generated_ids[k];
    tool_calls.push_back(std::move(extracted[k]));
  }
}

namespace tool_markup_detail {

void handle_segments(std::vector<TextSegment> segments, ToolMarkupFilter& filter, std::string& content,
                     const LlmEventSink& on_event) {
  for (auto& segment : segments) {
    if (segment.reasoning) {
      on_event(ReasoningDelta{std::move(segment.text)});
      continue;
    }
    content += segment.text;
    emit_filter_output(tool_markup_filter_push(filter, segment.text), on_event);
  }
}

}  // namespace tool_markup_detail

void push_visible_text(ThinkTagSplitter& splitter, ToolMarkupFilter& filter, std::string& content,
                       std::string_view chunk, const LlmEventSink& on_event) {
  tool_markup_detail::handle_segments(think_split_push(splitter, chunk), filter, content, on_event);
}

void flush_visible_text(ThinkTagSplitter& splitter, ToolMarkupFilter& filter, std::string& content,
                        const LlmEventSink& on_event) {
  tool_markup_detail::handle_segments(think_split_flush(splitter), filter, content, on_event);
  emit_filter_output(tool_markup_filter_flush(filter), on_event);
}

}  // namespace hadrel::llm
