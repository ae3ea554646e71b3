#include <hadrel_llm/attempt_usage.hpp>
#include <hadrel_llm/json_lookup.hpp>

#include <limits>

#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::llm {

using nlohmann::json;

namespace attempt_usage_detail {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

thread_local std::shared_ptr<std::vector<json>> t_attempt_capture;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::optional<std::uint64_t> counts(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

const json* at(const json& value, const char* pointer) {
  if (!value.is_object()) return nullptr;
  return json_at_pointer(value, pointer);
}

std::optional<std::uint64_t> first_counting(const json& usage, std::initializer_list<const char*> pointers) {
  for (const char* p : pointers) {
    if (auto v = counts(at(usage, p))) return v;
  }
  return std::nullopt;
}

// Raw counters of a capture, keyed by pointer.
std::optional<std::uint64_t> raw(const AttemptUsageCapture& capture, const char* pointer) {
  auto it = capture.raw_counters.find(pointer);
  return it == capture.raw_counters.end() ? std::nullopt : counts(&it->second);
}

std::optional<std::uint64_t> raw_first(const AttemptUsageCapture& capture, std::initializer_list<const char*> pointers) {
  for (const char* p : pointers) {
    if (auto v = raw(capture, p)) return v;
  }
  return std::nullopt;
}

json opt(std::optional<std::uint64_t> v) { return v ? json(*v) : json(nullptr); }

}  // namespace attempt_usage_detail

namespace aud = attempt_usage_detail;

LlmUsage read_usage_counters(const json& usage) {
  LlmUsage out;
  if (auto p = aud::counts(aud::at(usage, "/prompt_tokens"))) {
    out.input_tokens = p;
  } else if (auto i = aud::counts(aud::at(usage, "/input_tokens"))) {
    std::uint64_t total = *i;
    if (auto r = aud::counts(aud::at(usage, "/cache_read_input_tokens"))) total = aud::sat_add(total, *r);
    if (auto c = aud::counts(aud::at(usage, "/cache_creation_input_tokens"))) total = aud::sat_add(total, *c);
    out.input_tokens = total;
  }
  out.output_tokens = aud::first_counting(usage, {"/completion_tokens", "/output_tokens"});
  if (auto t = aud::counts(aud::at(usage, "/total_tokens"))) {
    out.total_tokens = t;
  } else if (out.input_tokens && out.output_tokens) {
    out.total_tokens = aud::sat_add(*out.input_tokens, *out.output_tokens);
  }
  out.cache_read_tokens = aud::first_counting(
      usage, {"/cached_tokens", "/prompt_tokens_details/cached_tokens", "/input_tokens_details/cached_tokens",
              "/input_tokens_details/cached_read_tokens", "/prompt_cache_hit_tokens", "/cached_read_tokens",
              "/cache_read_input_tokens"});
  out.cache_creation_tokens = aud::first_counting(
      usage, {"/cache_write_tokens", "/cache_creation_input_tokens", "/prompt_tokens_details/cache_write_tokens",
              "/input_tokens_details/cached_write_tokens", "/cached_write_tokens"});
  if (!out.cache_creation_tokens) {
    if (const json* creation = aud::at(usage, "/cache_creation"); creation && creation->is_object()) {
      auto a = aud::counts(aud::at(*creation, "/ephemeral_5m_input_tokens"));
      auto b = aud::counts(aud::at(*creation, "/ephemeral_1h_input_tokens"));
      if (a && b) out.cache_creation_tokens = aud::sat_add(*a, *b);
      else if (a) out.cache_creation_tokens = a;
      else if (b) out.cache_creation_tokens = b;
    }
  }
  return out;
}

void merge_llm_usage(LlmUsage& running, const LlmUsage& update) {
  if (update.input_tokens) running.input_tokens = update.input_tokens;
  if (update.output_tokens) running.output_tokens = update.output_tokens;
  if (update.cache_read_tokens) running.cache_read_tokens = update.cache_read_tokens;
  if (update.cache_creation_tokens) running.cache_creation_tokens = update.cache_creation_tokens;
  if (update.total_tokens) {
    running.total_tokens = update.total_tokens;
  } else if (update.input_tokens || update.output_tokens) {
    running.total_tokens = running.input_tokens && running.output_tokens
                               ? std::optional(aud::sat_add(*running.input_tokens, *running.output_tokens))
                               : std::nullopt;
  }
}

void anthropic_merge_usage(AnthropicUsageAccumulator& acc, const json& usage) {
  const auto input = aud::counts(aud::at(usage, "/input_tokens"));
  const auto output = aud::counts(aud::at(usage, "/output_tokens"));
  const auto read = aud::counts(aud::at(usage, "/cache_read_input_tokens"));
  const auto creation = aud::counts(aud::at(usage, "/cache_creation_input_tokens"));
  if (usage.is_object() && input && !aud::counts(aud::at(usage, "/prompt_tokens")) && (read || creation))
    acc.input_excludes_cache = true;
  if (input) acc.input = input;
  if (output) acc.output = output;
  if (read) acc.cache_read = read;
  if (creation) acc.cache_creation = creation;
  const LlmUsage generic = read_usage_counters(usage);
  if (!acc.input) acc.input = generic.input_tokens;
  if (!acc.output) acc.output = generic.output_tokens;
  if (!acc.cache_read) acc.cache_read = generic.cache_read_tokens;
  if (!acc.cache_creation) acc.cache_creation = generic.cache_creation_tokens;
}

LlmUsage anthropic_usage_result(const AnthropicUsageAccumulator& acc) {
  LlmUsage out;
  if (!acc.input && !acc.output && !acc.cache_read && !acc.cache_creation) return out;
  out.input_tokens = acc.input;
  if (acc.input && acc.input_excludes_cache) {
    std::uint64_t total = *acc.input;
    if (acc.cache_read) total = aud::sat_add(total, *acc.cache_read);
    if (acc.cache_creation) total = aud::sat_add(total, *acc.cache_creation);
    out.input_tokens = total;
  }
  out.output_tokens = acc.output;
  if (out.input_tokens && out.output_tokens) out.total_tokens = aud::sat_add(*out.input_tokens, *out.output_tokens);
  out.cache_read_tokens = acc.cache_read;
  out.cache_creation_tokens = acc.cache_creation;
  return out;
}

json normalized_usage_record(const AttemptUsageCapture& capture, const json& route, bool official_anthropic_host) {
  std::vector<std::string> issues;
  const auto add_issue = [&](const char* word) { issues.emplace_back(word); };
  std::string api;
  if (route.is_object()) {
    if (auto it = route.find("apiFormat"); it != route.end() && it->is_string() && it->get_ref<const std::string&>().size() == 9)
      api = it->get<std::string>();
  }
  if (!capture.invalid_counters.empty()) add_issue("invalid_counter");
  const auto input = aud::raw_first(capture, {"/prompt_tokens", "/input_tokens"});
  const auto output = aud::raw_first(capture, {"/completion_tokens", "/output_tokens"});
  const auto cache_read = aud::raw_first(
      capture, {"/cached_tokens", "/prompt_tokens_details/cached_tokens", "/input_tokens_details/cached_tokens",
                "/input_tokens_details/cached_read_tokens", "/prompt_cache_hit_tokens", "/cached_read_tokens",
                "/cache_read_input_tokens"});
  auto cache_write = aud::raw_first(
      capture, {"/cache_write_tokens", "/cache_creation_input_tokens", "/prompt_tokens_details/cache_write_tokens",
                "/prompt_tokens_details/cached_write_tokens", "/input_tokens_details/cache_write_tokens",
                "/input_tokens_details/cached_write_tokens", "/cached_write_tokens"});
  if (!cache_write) {
    auto a = aud::raw(capture, "/cache_creation/ephemeral_5m_input_tokens");
    auto b = aud::raw(capture, "/cache_creation/ephemeral_1h_input_tokens");
    if (a && b && *a <= aud::kMax - *b) cache_write = *a + *b;
  }
  const auto reasoning = aud::raw_first(capture, {"/output_tokens_details/reasoning_tokens",
                                                  "/completion_tokens_details/reasoning_tokens", "/reasoning_tokens"});
  const bool read_counts = aud::raw(capture, "/cache_read_input_tokens").has_value();
  const bool creation_counts = aud::raw(capture, "/cache_creation_input_tokens").has_value();
  const bool exclusive = api == "anthropic" && !aud::raw(capture, "/prompt_tokens") &&
                         (read_counts || creation_counts || official_anthropic_host);
  std::optional<std::uint64_t> input_total;
  const std::uint64_t cr = cache_read.value_or(0);
  const std::uint64_t cw = cache_write.value_or(0);
  const bool cached_overflow = cr > aud::kMax - cw;
  if (!exclusive) {
    input_total = input;
    if (cached_overflow || (input && cr + cw > *input)) add_issue("cache_exceeds_input");
  } else {
    if (input && cache_read && cache_write && !cached_overflow && *input <= aud::kMax - (cr + cw))
      input_total = *input + cr + cw;
    if (cached_overflow) add_issue("cache_exceeds_input");
  }
  const auto hit = aud::raw(capture, "/prompt_cache_hit_tokens");
  const auto miss = aud::raw(capture, "/prompt_cache_miss_tokens");
  if (hit && cache_read && *hit != *cache_read) {
    add_issue("inconsistent_cache_counters");
  } else if (hit && miss && input_total && (*hit > aud::kMax - *miss || *hit + *miss != *input_total)) {
    add_issue("inconsistent_cache_counters");
  }
  std::optional<std::uint64_t> uncached;
  if (exclusive) {
    uncached = input;
  } else if (hit && !cache_write) {
    uncached = miss;
  } else if (input_total && cache_read && cache_write && !cached_overflow && *input_total >= cr + cw) {
    uncached = *input_total - cr - cw;
  }
  if (output && reasoning && *reasoning > *output) add_issue("reasoning_exceeds_output");
  const auto reported_total = aud::raw(capture, "/total_tokens");
  std::optional<std::uint64_t> sum;
  bool sum_overflow = false;
  if (input_total && output) {
    if (*input_total > aud::kMax - *output) sum_overflow = true;
    else sum = *input_total + *output;
  }
  if (sum_overflow || (reported_total && sum && *reported_total != *sum) ||
      (reported_total && input_total && output && sum_overflow))
    add_issue("inconsistent_total");
  const std::optional<std::uint64_t> total = reported_total ? reported_total : sum;
  bool whole = capture.terminal_seen && input_total && output && total;
  if (whole && api == "anthropic") whole = capture.delta_usage_seen;
  if (whole && api == "responses") whole = capture.terminal_usage_seen;
  std::string status;
  if (whole && issues.empty()) status = "complete";
  else if (!issues.empty()) status = "invalid";
  else if (capture.raw_counters.empty()) status = "missing";
  else status = capture.terminal_seen ? "partial" : "missing_terminal";
  return json{{"normalizerVersion", 1},
              {"status", status},
              {"terminalSeen", capture.terminal_seen},
              {"complete", status == "complete"},
              {"inputTokens", aud::opt(input_total)},
              {"outputTokens", aud::opt(output)},
              {"totalTokens", aud::opt(total)},
              {"reportedTotalTokens", aud::opt(reported_total)},
              {"cacheReadTokens", aud::opt(cache_read)},
              {"cacheWriteTokens", aud::opt(cache_write)},
              {"uncachedInputTokens", aud::opt(uncached)},
              {"reasoningOutputTokens", aud::opt(reasoning)},
              {"inputSemantics", exclusive ? "exclusive" : "inclusive"},
              {"issues", issues},
              {"invalidWireFields", capture.invalid_counters}};
}

FinishGuard::FinishGuard(std::shared_ptr<AttemptCollector> collector_in, std::shared_ptr<LlmTraceBuffer> trace_in) noexcept
    : collector(std::move(collector_in)), trace(std::move(trace_in)), ledger(current_ledger_sink()) {}

FinishGuard::~FinishGuard() { drop_finish_guard(*this); }

void normalize_llm_usage(FinishGuard& guard, const std::vector<json>& diagnostics) {
  if (guard.ledger && guard.collector) {
    const auto records = guard.collector->records();
    for (std::size_t i = 0; i < diagnostics.size() && i < records.size(); ++i) {
      const json& d = diagnostics[i];
      auto sent = d.find("sendStarted");
      if (sent == d.end() || !sent->is_boolean() || !sent->get<bool>()) continue;
      json event;
      {
        std::lock_guard lock(records[i]->mutex);
        if (!records[i]->usage_capture) continue;
        const AttemptUsageCapture& capture = *records[i]->usage_capture;
        event = d;
        event["kind"] = "http_attempt";
        event["route"] = records[i]->route;
        event["purpose"] = records[i]->purpose;
        if (capture.raw_counters.empty()) {
          event["rawUsage"] = nullptr;
        } else {
          json raw = json::object();
          for (const auto& [k, v] : capture.raw_counters) raw[k] = v;
          event["rawUsage"] = std::move(raw);
        }
        if (!capture.billing_reported.empty() || !capture.invalid_billing_fields.empty()) {
          json reported = json::object();
          for (const auto& [k, v] : capture.billing_reported) reported[k] = v;
          event["providerBilling"] = json{{"sourceSchema", "velmora_responses_v1"},
                                          {"reported", std::move(reported)},
                                          {"invalidWireFields", capture.invalid_billing_fields}};
        }
        event["usage"] = normalized_usage_record(capture, records[i]->route, records[i]->official_anthropic_host);
      }
      guard.ledger->write_ledger_event(event);
    }
  }
  if (auto& capture = aud::t_attempt_capture) {
    for (const json& d : diagnostics) {
      if (capture->size() >= kMaxAttemptRecords) break;
      capture->push_back(d);
    }
  }
  for (const json& d : diagnostics) {
    util::write_stderr_line(
        "[tolvane-llm] http_attempt " + d.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  if (guard.trace) {
    std::lock_guard lock(guard.trace->mutex);
    guard.trace->attempts = diagnostics;
  }
  guard.finished = true;
}

void drop_finish_guard(FinishGuard& guard) {
  if (guard.finished) return;
  UpstreamError error{"LLM caller future dropped", json{{"exitReason", "future_dropped"}}, std::nullopt};
  std::vector<json> closed;
  if (guard.collector) closed = close_http_attempts(*guard.collector, &error);
  normalize_llm_usage(guard, closed);
}

AttemptCaptureScope::AttemptCaptureScope(std::shared_ptr<std::vector<json>> capture) noexcept
    : previous_(std::move(aud::t_attempt_capture)) {
  aud::t_attempt_capture = std::move(capture);
}

AttemptCaptureScope::~AttemptCaptureScope() { aud::t_attempt_capture = std::move(previous_); }

std::optional<std::string> llm_trace_output_tail(LlmTraceBuffer& trace, std::size_t max_chars) {
  std::lock_guard lock(trace.mutex);
  if (trace.calls.empty()) return std::nullopt;
  const auto& output = trace.calls.back().output;
  if (!output || output->empty()) return std::nullopt;
  const std::string text = util::utf8_lossy(*output);
  std::size_t count = 0;
  std::size_t pos = text.size();
  while (pos > 0 && count < max_chars) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    ++count;
  }
  return text.substr(pos);
}

}  // namespace hadrel::llm
