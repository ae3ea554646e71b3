#include <hadrel_lib/agent/run/run_telemetry.hpp>

#include <cmath>
#include <deque>

#include <fmt/format.h>

#include <hadrel_agent_core/prompt/request_token_estimate.hpp>
#include <hadrel_agent_core/prompt/request_token_memo.hpp>
#include <hadrel_agent_core/telemetry/llm_generation.hpp>
#include <hadrel_lib/agent/run/provider_extras.hpp>
#include <hadrel_llm/attempt_usage.hpp>
#include <hadrel_util/char_count.hpp>
#include <hadrel_util/siphash.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run {

namespace run_telemetry_detail {

using nlohmann::ordered_json;

using util::char_count;

std::size_t image_part_count(const llm::LlmMessage& message) {
  std::size_t count = 0;
  for (const auto& part : message.content_parts)
    if (std::holds_alternative<llm::LlmContentPart::ImageUrl>(part.value)) ++count;
  return count;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

ordered_json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

bool is_incomplete_finish(std::string_view reason) {
  const std::string_view trimmed = util::trim_unicode(reason);
  return trimmed == "length" || trimmed == "max_tokens" || trimmed == "max_output_tokens" || trimmed == "incomplete";
}

}  // namespace run_telemetry_detail

ContextBudget compute_context_budget(const ContextWindows& windows, const std::vector<llm::LlmMessage>& messages,
                                     const std::vector<llm::LlmToolDef>& tools,
                                     const std::optional<nlohmann::json>& extras, double input_estimate_factor,
                                     agent_core::RequestTokenMemo* memo) {
  ContextBudget budget;
  budget.effective_window = windows.effective;
  budget.catalog_window = windows.catalog;
  budget.user_window = windows.user;
  budget.raw_input_estimate =
      memo ? memo->estimate_request_tokens(messages, tools) : agent_core::estimate_request_tokens(messages, tools);
  const double factor = std::isfinite(input_estimate_factor) ? std::max(input_estimate_factor, 1.0) : 1.0;
  const double adjusted = std::ceil(static_cast<double>(budget.raw_input_estimate) * factor);
  budget.adjusted_input_estimate =
      adjusted >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(adjusted);
  budget.reserved_output = output_token_limit(extras).value_or(0);
  budget.request_message_count = messages.size();
  for (const auto& m : messages)
    if (run_telemetry_detail::image_part_count(m) > 0) budget.has_images = true;
  return budget;
}

nlohmann::ordered_json context_window_json(const ContextBudget& budget, std::optional<std::uint64_t> actual_input) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["effectiveWindow"] = budget.effective_window;
  out["catalogWindow"] = budget.catalog_window;
  out["userWindow"] = budget.user_window;
  out["rawInputEstimate"] = budget.raw_input_estimate;
  out["adjustedInputEstimate"] = budget.adjusted_input_estimate;
  out["reservedOutput"] = budget.reserved_output;
  out["actualInput"] = run_telemetry_detail::optional_number(actual_input);
  if (actual_input) {
    out["actualInputOverWindow"] = budget.effective_window != 0 && budget.effective_window < *actual_input;
  } else {
    out["actualInputOverWindow"] = nullptr;
  }
  return out;
}

void insert_request_manifest(nlohmann::ordered_json& metadata,
                             const std::optional<agent_core::RequestManifest>& manifest) {
  if (!manifest) return;
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["schemaVersion"] = manifest->schema_version;
  record["manifestSha256"] = manifest->manifest_sha256;
  record["profileId"] = manifest->profile_id;
  record["profileFingerprint"] = manifest->profile_fingerprint;
  record["requestGeneration"] = manifest->request_generation;
  record["catalogGeneration"] = std::to_string(manifest->catalog_generation);
  record["compactionGeneration"] = manifest->compaction_generation;
  record["totalPartitionBytes"] = manifest->total_partition_bytes;
  record["totalTokenEstimate"] = manifest->total_token_estimate;
  metadata["requestManifest"] = std::move(record);
}

GenerationInput build_generation_input(const std::vector<llm::LlmMessage>& messages) {
  namespace d = run_telemetry_detail;
  struct Kept {
    std::string role;
    std::string content;
  };
  GenerationInput out;
  std::deque<Kept> kept;
  std::uint64_t total = 0;
  for (const auto& message : messages) {
    std::string content = message.content.value_or("");
    if (const std::size_t images = d::image_part_count(message); images > 0) {
      if (!content.empty()) content += '\n';
      content += fmt::format("[image_parts={}]", images);
    }
    if (d::char_count(content) > kTranscriptMessageChars) {
      content.resize(util::char_offset(content, kTranscriptMessageChars));
      content += "\u2026";
      out.truncated = true;
    }
    const std::uint64_t weight = d::char_count(content) + d::char_count(message.role) + 16;
    while (!kept.empty() && d::saturating_add(total, weight) > kTranscriptTotalWeight) {
      const std::uint64_t dropped = d::char_count(kept.front().content) + 16;
      total = total > dropped ? total - dropped : 0;
      kept.pop_front();
      out.truncated = true;
    }
    kept.push_back(Kept{message.role, std::move(content)});
    total = d::saturating_add(total, std::min(weight, kTranscriptTotalWeight));
  }
  for (auto& k : kept) {
    out.messages.push_back(nlohmann::json{{"role", std::move(k.role)}, {"content", std::move(k.content)}});
  }
  return out;
}

std::optional<std::string> recent_dialogue_excerpt(const std::vector<llm::LlmMessage>& messages) {
  std::vector<std::string> entries;
  std::size_t looked = 0;
  for (auto it = messages.rbegin(); it != messages.rend() && looked < 12 && entries.size() < 8; ++it, ++looked) {
    if (!it->content) continue;
    const std::string_view text = util::trim_unicode(*it->content);
    if (text.empty()) continue;
    entries.push_back(fmt::format("[{}] {}", it->role, text));
  }
  if (entries.empty()) return std::nullopt;
  std::string out;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!out.empty()) out += "\n---\n";
    out += *it;
  }
  return out;
}

std::uint64_t prompt_text_hash(std::string_view text) { return util::text_hash(text); }

void report_main_generation(MainGenerationReport report) {
  namespace d = run_telemetry_detail;
  using nlohmann::ordered_json;
  const llm::LlmCompletion& completion = report.completion;
  std::vector<std::pair<std::string, std::string>> calls;
  for (const auto& call : completion.tool_calls)
    if (!call.name.empty()) calls.emplace_back(call.name, call.arguments);
  const bool has_error = report.error && !util::is_blank(*report.error);
  const bool visible = !calls.empty() || !util::is_blank(completion.text) || has_error;

  std::string output = completion.text;
  if (!visible) {
    const std::string tokens = completion.usage.output_tokens ? std::to_string(*completion.usage.output_tokens)
                                                              : std::string("unknown");
    output = fmt::format("[empty-visible finish={} completionTokens={}]", completion.finish_reason.value_or("unknown"),
                         tokens);
    if (report.trace) {
      if (auto tail = llm::llm_trace_output_tail(*report.trace, 4000); tail && !util::is_blank(*tail)) {
        output += '\n';
        output += *tail;
      }
    }
  }

  ordered_json& metadata = report.metadata;
  if (!metadata.is_object()) metadata = ordered_json::object();
  if (!completion.usage.empty()) {
    const llm::LlmUsage& usage = completion.usage;
    std::optional<std::uint64_t> uncached;
    if (usage.input_tokens && usage.cache_read_tokens && *usage.input_tokens >= *usage.cache_read_tokens) {
      uncached = *usage.input_tokens - *usage.cache_read_tokens;
    }
    ordered_json cache = ordered_json::object();
    cache["inputTokens"] = d::optional_number(usage.input_tokens);
    cache["cachedInputTokens"] = d::optional_number(usage.cache_read_tokens);
    cache["cacheWriteTokens"] = d::optional_number(usage.cache_creation_tokens);
    cache["uncachedInputTokens"] = d::optional_number(uncached);
    cache["source"] = usage.cache_read_tokens ? "provider" : "unknown";
    metadata["cacheUsage"] = std::move(cache);
  }
  metadata["requestContextPlacement"] = "beforeHistory";
  metadata["selectionMode"] = report.selection.auto_selected ? "auto" : "manual";
  if (!visible) {
    metadata["emptyVisible"] = true;
    metadata["visibleChars"] = d::char_count(completion.text);
  }
  if (!metadata.contains("responseStatus")) {
    if (!completion.finish_reason) {
      metadata["responseStatus"] = has_error ? "error" : "completed";
    } else if (d::is_incomplete_finish(*completion.finish_reason)) {
      metadata["responseStatus"] = has_error ? "error" : "incomplete";
      metadata["incompleteReason"] = *completion.finish_reason;
    } else {
      metadata["responseStatus"] = has_error ? "error" : "completed";
    }
  }

  agent_core::LlmGenerationRecord record;
  record.name = "main";
  record.run_id = report.run_id;
  record.session_id = report.session_id;
  record.provider_id = report.selection.provider_id;
  record.model_id = report.selection.model_id;
  if (!completion.usage.empty()) record.usage = completion.usage;
  record.tool_calls = std::move(calls);
  record.input = report.input ? nlohmann::json(*report.input) : nlohmann::json(nullptr);
  record.output = std::move(output);
  record.error = std::move(report.error);
  if (report.prompt) record.prompt_hash = prompt_text_hash(*report.prompt);
  record.prompt = std::move(report.prompt);
  record.latency_ms = report.latency_ms;
  record.timing = std::move(report.timing);
  record.metadata = std::move(metadata);
  agent_core::record_llm_generation(std::move(record));
}

}  // namespace hadrel::app::agent_run
