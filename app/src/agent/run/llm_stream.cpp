#include <hadrel_lib/agent/run/llm_stream.hpp>

#include <algorithm>
#include <array>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run {

namespace llm_stream_detail {

bool is_ascii_symbol(char32_t cp) {
  return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
         (cp >= 0x7B && cp <= 0x7E);
}

bool is_filler_char(char32_t cp) {
  if (util::is_unicode_white_space(cp) || is_ascii_symbol(cp)) return true;
  switch (cp) {
    case 0x00B7:
    case 0x3001:
    case 0x3002:
    case 0xFF01:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF1F:
    case 0x2013:
    case 0x2014:
    case 0x2026: return true;
    default: return cp >= 0x300C && cp <= 0x3011;
  }
}

constexpr std::array<std::string_view, 4> kPlanning = {"task", "update_plan", "update_todos", "present_plan"};
constexpr std::array<std::string_view, 18> kVerifying = {
    "list_dir",         "doc_read",          "read_file",           "grep_files",         "glob_files",
    "memory_get",       "office_text",       "qel_kb_read",         "qel_kb_search",      "memory_search",
    "qel_kb_overview",  "qel_kb_retrieve",   "knowledge_search",    "local_wiki_search",  "memory_rule_query",
    "local_wiki_overview", "local_wiki_get_page", "knowledge_graph_query"};
constexpr std::array<std::string_view, 7> kGenerating = {"write_file",    "apply_edit",        "file_convert",
                                                         "office_patch",  "doc_to_images",     "office_export_pdf",
                                                         "workbook_recalculate"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool due(const std::string& buffer, SteadyTime last_flush, SteadyTime now) {
  return buffer.size() >= kStreamFlushBytes || now - last_flush >= kStreamFlushInterval;
}

}  // namespace llm_stream_detail

StreamBuffers StreamBuffers::fresh(SteadyTime now) {
  StreamBuffers buffers;
  buffers.last_text_flush = now;
  buffers.last_reasoning_flush = now;
  return buffers;
}

StreamItemHandler::StreamItemHandler(agent_runtime::RunEventSink& sink, std::string run_id, StreamBuffers& buffers,
                                     WritePreviewScope* preview, SteadyNow now)
    : sink_(sink), run_id_(std::move(run_id)), buffers_(buffers), preview_(preview), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void StreamItemHandler::handle(const llm::LlmStreamEvent& item) {
  std::lock_guard guard(mutex_);
  if (const auto* text = std::get_if<llm::TextDelta>(&item)) {
    on_text(text->text);
  } else if (const auto* reasoning = std::get_if<llm::ReasoningDelta>(&item)) {
    on_reasoning(reasoning->text);
  } else if (const auto* call = std::get_if<llm::ToolCallStart>(&item)) {
    on_tool_call(*call);
  } else if (const auto* args = std::get_if<llm::ToolCallArgumentsDelta>(&item)) {
    if (preview_) feed_write_preview(*preview_, args->index, args->text, now_());
  }
}

void StreamItemHandler::flush_held() {
  std::lock_guard guard(mutex_);
  const SteadyTime now = now_();
  if (!buffers_.real_tool_call && !buffers_.pending_text.empty() &&
      llm_stream_detail::due(buffers_.pending_text, buffers_.last_text_flush, now)) {
    flush_text_buffer(sink_, run_id_, buffers_.pending_text, buffers_.last_text_flush, now);
    buffers_.streamed = true;
    buffers_.published = true;
  }
  if (!buffers_.pending_reasoning.empty() &&
      llm_stream_detail::due(buffers_.pending_reasoning, buffers_.last_reasoning_flush, now)) {
    flush_reasoning_buffer(sink_, run_id_, buffers_.pending_reasoning, buffers_.last_reasoning_flush, now);
  }
}

llm::LlmEventSink StreamItemHandler::as_event_sink() {
  return [this](llm::LlmStreamEvent item) { handle(item); };
}

void StreamItemHandler::on_text(const std::string& text) {
  buffers_.visible_text += text;
  if (!buffers_.pending_reasoning.empty()) {
    flush_reasoning_buffer(sink_, run_id_, buffers_.pending_reasoning, buffers_.last_reasoning_flush, now_());
  }
  if (buffers_.real_tool_call) return;
  buffers_.pending_text += text;
  const SteadyTime now = now_();
  if (llm_stream_detail::due(buffers_.pending_text, buffers_.last_text_flush, now)) {
    flush_text_buffer(sink_, run_id_, buffers_.pending_text, buffers_.last_text_flush, now);
    buffers_.streamed = true;
    buffers_.published = true;
  }
}

void StreamItemHandler::on_reasoning(const std::string& text) {
  buffers_.reasoning += text;
  buffers_.pending_reasoning += text;
  const SteadyTime now = now_();
  if (llm_stream_detail::due(buffers_.pending_reasoning, buffers_.last_reasoning_flush, now)) {
    flush_reasoning_buffer(sink_, run_id_, buffers_.pending_reasoning, buffers_.last_reasoning_flush, now);
  }
}

void StreamItemHandler::on_tool_call(const llm::ToolCallStart& call) {
  if (!buffers_.announced.insert(call.index).second) return;
  flush_reasoning_buffer(sink_, run_id_, buffers_.pending_reasoning, buffers_.last_reasoning_flush, now_());
  if (!is_text_companion_tool(call.name)) {
    retract_streamed_text(sink_, run_id_, buffers_.pending_text, buffers_.streamed, kResetToolCompanion);
    buffers_.real_tool_call = true;
  }
  if (call.name == "write_file" && preview_) open_write_preview(*preview_, call.index, now_());
  if (call.name.empty()) return;
  sink_.emit(agent_runtime::RunPhaseEvent{run_id_, std::string(tool_phase(call.name)), call.name, std::nullopt});
  if (!call.id.empty()) sink_.emit(agent_runtime::ToolCallStartedEvent{run_id_, call.id, call.name});
}

void handle_stream_item(StreamItemHandler& handler, const llm::LlmStreamEvent& item) { handler.handle(item); }

void flush_text_buffer(agent_runtime::RunEventSink& sink, std::string_view run_id, std::string& buffer,
                       SteadyTime& last_flush, SteadyTime now) {
  if (buffer.empty()) return;
  sink.emit(agent_runtime::MessageDeltaEvent{std::string(run_id), std::move(buffer)});
  buffer.clear();
  last_flush = now;
}

void flush_reasoning_buffer(agent_runtime::RunEventSink& sink, std::string_view run_id, std::string& buffer,
                            SteadyTime& last_flush, SteadyTime now) {
  if (buffer.empty()) return;
  if (has_meaningful_char(buffer)) sink.emit(agent_runtime::ThinkingEvent{std::string(run_id), std::move(buffer)});
  buffer.clear();
  last_flush = now;
}

void retract_streamed_text(agent_runtime::RunEventSink& sink, std::string_view run_id, std::string& buffer,
                           bool& streamed, std::string_view reason) {
  buffer.clear();
  if (!streamed) return;
  sink.emit(agent_runtime::MessageResetEvent{std::string(run_id), std::string(reason)});
  streamed = false;
}

void merge_text_snapshot(agent_runtime::RunEventSink& sink, std::string_view run_id, std::string& buffer,
                         SteadyTime& last_flush, SteadyTime now, std::string_view previous, std::string_view next,
                         bool& streamed, bool restart) {
  // Sends the whole snapshot from an empty screen.
  const auto send_whole = [&] {
    buffer.assign(next);
    if (buffer.empty()) return;
    flush_text_buffer(sink, run_id, buffer, last_flush, now);
    streamed = true;
  };
  // Flushes what is pending; the streamed flag follows when something went out.
  const auto flush_pending = [&] {
    if (buffer.empty()) return;
    flush_text_buffer(sink, run_id, buffer, last_flush, now);
    streamed = true;
  };
  if (restart) {
    send_whole();
  } else if (next == previous) {
    flush_pending();
  } else if (next.starts_with(previous)) {
    flush_pending();
    buffer.append(next.substr(previous.size()));
    flush_text_buffer(sink, run_id, buffer, last_flush, now);
    streamed = true;
  } else {
    retract_streamed_text(sink, run_id, buffer, streamed, kResetCorrection);
    send_whole();
  }
}

void emit_message_reset(agent_runtime::RunEventSink& sink, std::string_view run_id, std::string_view reason) {
  if (reason == kResetCorrection) sink.emit(agent_runtime::AttemptResetEvent{std::string(run_id)});
  sink.emit(agent_runtime::MessageResetEvent{std::string(run_id), std::string(reason)});
}

bool has_meaningful_char(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!llm_stream_detail::is_filler_char(util::next_code_point(text, pos))) return true;
  }
  return false;
}

std::string_view tool_phase(std::string_view tool_name) {
  namespace d = llm_stream_detail;
  if (d::listed(d::kPlanning, tool_name)) return "planning";
  if (d::listed(d::kVerifying, tool_name)) return "verifying";
  if (d::listed(d::kGenerating, tool_name)) return "generating";
  if (tool_name == "finish") return "finalizing";
  if (tool_name == "ask_user") return "waiting_user";
  return "executing";
}

bool is_text_companion_tool(std::string_view tool_name) {
  return tool_name == "leave" || tool_name == "think" || tool_name == "ask_user" || tool_name == "finish";
}

}  // namespace hadrel::app::agent_run
