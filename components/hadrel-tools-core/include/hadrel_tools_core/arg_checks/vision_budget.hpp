// The per-run budget of vision pre-understanding: at most three per run.
// Shared by every step of a run; safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

namespace hadrel::tools_core {

inline constexpr std::uint32_t kVisionPreunderstandingLimit = 3;

using VisionPreunderstandingCounter = std::atomic<std::uint32_t>;

// The new count (1 to 3), or "视觉预理解已达本 run 上限（3 次）。抽字用 ocr，或换支持 vision 的模型。".
std::expected<std::uint32_t, std::string> take_vision_preunderstanding_slot(VisionPreunderstandingCounter& counter);

}  // namespace hadrel::tools_core
