#include <hadrel_lib/agent/run/tool_output_finalisation.hpp>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include <hadrel_agent_core/context/output_receipt.hpp>
#include <hadrel_agent_core/sandbox/host_path_redaction.hpp>
#include <hadrel_agent_core/tools_policy/argument_repair.hpp>
#include <hadrel_lib/agent/run/tool_output_cap.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run {
namespace finalisation_detail {

constexpr std::uint32_t kStaleRunBeforeNote = 4;
constexpr std::string_view kWindowProjectedLine =
    "\n[正文窗口已按预算投影；按 continuation.resumeOffset 恢复当前固定窗口，nextOffset 仅表示原窗口末端。]";

std::string redact(std::string_view text, const FinalizeContext& context) {
  return context.redaction ? agent_core::redact_host_paths(text, *context.redaction) : std::string(text);
}

// The last line without its newline and one carriage return before it, trimmed.
std::string_view outcome_line(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  const auto start = text.rfind('\n');
  if (start != std::string_view::npos) text.remove_prefix(start + 1);
  return util::trim_unicode(text);
}

SearchFreshnessKind freshness_of(std::string_view text, bool is_error) {
  if (is_error) return SearchFreshnessKind::other;
  const std::string_view line = outcome_line(text);
  if (line == "outcome: ok_fresh") return SearchFreshnessKind::fresh;
  if (line == "outcome: ok_stale") return SearchFreshnessKind::stale;
  if (line == "outcome: ok_empty") return SearchFreshnessKind::empty;
  return SearchFreshnessKind::other;
}

// Updates the run's watch; true when the note is due with this result.
bool watch_search(SearchFreshness& watch, SearchFreshnessKind kind) {
  if (watch.web_search_calls && *watch.web_search_calls < std::numeric_limits<std::uint32_t>::max()) {
    ++*watch.web_search_calls;
  }
  if (kind == SearchFreshnessKind::fresh) {
    watch.non_fresh_in_a_row = 0;
    watch.note_given = false;
    return false;
  }
  if (watch.non_fresh_in_a_row < std::numeric_limits<std::uint32_t>::max()) ++watch.non_fresh_in_a_row;
  if (watch.non_fresh_in_a_row > kStaleRunBeforeNote && !watch.note_given) {
    watch.note_given = true;
    return true;
  }
  return false;
}

std::uint8_t retrieval_mode(RetrievalSetting setting) {
  switch (setting) {
    case RetrievalSetting::off:
      return 1;
    case RetrievalSetting::on:
      return 2;
    case RetrievalSetting::by_default:
      break;
  }
  return 0;
}

nlohmann::ordered_json continuation_of(const std::string& tool_name, const SnapshotWindow& window, bool body_omitted) {
  nlohmann::ordered_json next = window.next_offset ? nlohmann::ordered_json(*window.next_offset) : nullptr;
  nlohmann::ordered_json resume = body_omitted ? nlohmann::ordered_json(window.offset) : next;
  return nlohmann::ordered_json{{"kind", "webSnapshot"},
                                {"tool", tool_name},
                                {"snapshotId", window.snapshot_id},
                                {"contentHash", window.content_hash},
                                {"totalChars", window.total_chars},
                                {"offset", window.offset},
                                {"end", window.end},
                                {"nextOffset", std::move(next)},
                                {"resumeOffset", std::move(resume)},
                                {"offsetUnit", "unicodeCodepoints"},
                                {"format", window.format},
                                {"mode", window.mode},
                                {"bodyOmitted", body_omitted}};
}

// The projected text with a continuation receipt for the window, or unchanged when none fits.
std::string with_continuation(std::string text, const std::string& tool_name, const SnapshotWindow& window, bool cut) {
  const bool body_omitted = cut || !window.complete;
  std::string continuation_text;
  nlohmann::json continuation;
  try {
    continuation_text = continuation_of(tool_name, window, body_omitted).dump();
    continuation = nlohmann::json::parse(continuation_text);
  } catch (const nlohmann::json::exception&) {
    return text;
  }
  if (continuation_text.size() > kContinuationLimit) return text;
  auto found = agent_core::find_output_receipt(text);
  agent_core::OutputProjectionReceipt receipt;
  if (found) {
    receipt = found->receipt;
  } else {
    receipt.coverage = std::string(agent_core::kCoverageHeadTailPreview);
    receipt.original_bytes = text.size();
  }
  receipt.continuation = std::move(continuation);
  std::string receipt_text = agent_core::serialize_output_receipt(receipt);
  if (receipt_text.size() > kContinuationReceiptLimit) {
    receipt.full_output_ref.reset();
    receipt.archive_sha256.reset();
    receipt.archive_complete = false;
    receipt_text = agent_core::serialize_output_receipt(receipt);
  }
  if (found) {
    const auto marker = text.rfind(agent_core::kReceiptMarker);
    if (marker != std::string::npos) text.resize(marker);
  }
  text.append(kWindowProjectedLine);
  text.append(agent_core::kReceiptMarker);
  text.append(receipt_text);
  return text;
}

// The first present key decides; a non-string value gives none.
std::optional<std::string> first_string(const nlohmann::json& object, std::initializer_list<std::string_view> keys,
                                        bool* present = nullptr) {
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (present) *present = true;
    if (!it->is_string()) return std::nullopt;
    std::string value(util::trim_unicode(it->get_ref<const std::string&>()));
    if (value.empty()) return std::nullopt;
    return value;
  }
  if (present) *present = false;
  return std::nullopt;
}

std::string office_patch_default(const nlohmann::json& arguments) {
  auto path = arguments.find("path");
  if (path == arguments.end() || !path->is_string()) return "outputs/";
  const std::filesystem::path source(path->get<std::string>());
  std::string stem = source.stem().string();
  if (stem.empty()) stem = "edited";
  std::string ext = util::ascii_lower(source.extension().string());
  if (ext.starts_with('.')) ext.erase(0, 1);
  std::string kind = "docx";
  if (ext == "xls" || ext == "xlt" || ext == "xlsx" || ext == "xlsm") kind = "xlsx";
  if (ext == "ppt" || ext == "pps" || ext == "pot" || ext == "pptx") kind = "pptx";
  return "outputs/" + stem + "-edited." + kind;
}

}  // namespace finalisation_detail

FinalizeResult finalize_tool_output(const FinalizeInput& input, const FinalizeContext& context,
                                    agent_core::TurnOutputBudget& budget, SearchFreshness& freshness) {
  using namespace finalisation_detail;
  FinalizeResult result;
  result.is_error = input.is_error;
  std::string text = redact(input.text, context);
  if (input.second_text) result.second_text = redact(*input.second_text, context);

  bool note_due = false;
  if (input.tool_name == "web_search") {
    const SearchFreshnessKind kind = freshness_of(text, input.is_error);
    result.freshness = kind;
    note_due = watch_search(freshness, kind);
    result.raw_search_text = text;
  }

  agent_core::ProjectionOptions options;
  options.retrieval_mode = retrieval_mode(context.retrieval);
  options.run_id = context.run_id;
  options.archive_dir = context.archive_dir;
  // Without an archive location nothing is written; the projection says so when it has to cut.
  if (!options.archive_dir) options.retrieval_mode = 1;
  const std::string model_text = cap_model_text(text, context.output_cap);
  auto projected =
      agent_core::project_tool_output(budget, input.tool_name, input.call_id, text, model_text, true, options);
  const bool cut = projected.receipt_appended;
  std::string shown = std::move(projected.text);

  if (!input.is_error && input.window && (input.tool_name == "browser_get_text" || input.tool_name == "web_fetch") &&
      (cut || !input.window->complete)) {
    shown = with_continuation(std::move(shown), input.tool_name, *input.window, cut);
  }
  if (note_due) {
    shown.append("\n\n");
    shown.append(kSearchFreshnessNote);
  }
  result.text = std::move(shown);
  return result;
}

std::optional<std::string> call_output_path(std::string_view tool_name, std::string_view argument_text) {
  using namespace finalisation_detail;
  auto repaired = agent_core::repair_tool_call_arguments(tool_name, argument_text);
  const bool object = repaired && repaired->is_object();
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& arguments = object ? *repaired : empty;
  if (tool_name == "write_file" || tool_name == "apply_edit") {
    if (!object) return std::nullopt;
    return first_string(arguments, {"path", "outputPath", "output_path"});
  }
  if (tool_name == "image_edit" || tool_name == "image_generate") {
    if (!object) return std::nullopt;
    return first_string(arguments, {"output"});
  }
  if (tool_name == "file_convert") {
    if (!object) return "outputs/";
    return first_string(arguments, {"output", "outDir", "path"}).value_or("outputs/");
  }
  if (tool_name == "office_patch") {
    if (!object) return "outputs/";
    if (auto output = first_string(arguments, {"output"})) return output;
    return office_patch_default(arguments);
  }
  if (tool_name == "doc_to_images" || tool_name == "office_export_pdf" || tool_name == "workbook_recalculate") {
    if (!object) return std::nullopt;
    return first_string(arguments, {"output", "outDir"});
  }
  if (tool_name == "extract_page_images") {
    if (!object) return std::nullopt;
    auto download = arguments.find("download");
    if (download == arguments.end() || !download->is_boolean() || !download->get<bool>()) return std::nullopt;
    return first_string(arguments, {"output_dir"}).value_or("work/page-images");
  }
  return std::nullopt;
}

std::optional<std::string> call_skill_name(std::string_view argument_text) {
  auto repaired = agent_core::repair_tool_arguments(argument_text);
  if (!repaired || !repaired->is_object()) return std::nullopt;
  for (std::string_view key : {"name", "skillId", "skill_id"}) {
    auto it = repaired->find(key);
    if (it == repaired->end()) continue;
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace hadrel::app::agent_run
