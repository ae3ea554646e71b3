// Whether the run read one of its attachments before writing its deliverable:
// a successful read of an attachment path is noted, and a write to the outputs
// (or over an attachment) before any such read gets the "【附件先读】" note once.
#pragma once

#include <string_view>

#include <hadrel_lib/agent/run/run_task_state.hpp>

namespace hadrel::app::agent_run {

inline constexpr std::string_view kAttachmentFirstNote =
    "【附件先读】本 run 已授权这些附件路径。写交付文件前请先对其中至少一条成功调用 read_file / doc_read / pdf_read / inspect_image / "
    "ocr。这不是完成门，不阻止结束。";

// After a successful call: read tracking for the reading tools, the note for the writing ones.
void track_attachment_read(RegularTaskState& state, std::string_view tool_name, std::string_view argument_text);

}  // namespace hadrel::app::agent_run
