#include <hadrel_tools_core/arg_checks/vision_budget.hpp>

#include <fmt/format.h>

namespace hadrel::tools_core {

std::expected<std::uint32_t, std::string> take_vision_preunderstanding_slot(VisionPreunderstandingCounter& counter) {
  std::uint32_t current = counter.load(std::memory_order_relaxed);
  while (current < kVisionPreunderstandingLimit) {
    if (counter.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return current + 1;
    }
  }
  return std::unexpected(fmt::format("视觉预理解已达本 run 上限（{} 次）。抽字用 ocr，或换支持 vision 的模型。",
                                     kVisionPreunderstandingLimit));
}

}  // namespace hadrel::tools_core
