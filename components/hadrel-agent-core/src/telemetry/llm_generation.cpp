#include <hadrel_agent_core/telemetry/llm_generation.hpp>

#include <mutex>

namespace hadrel::agent_core {

namespace llm_generation_detail {

struct GenerationSinkSlot {
  std::mutex mutex;
  std::shared_ptr<LlmGenerationSink> sink;  // GUARDED_BY(mutex)
};

GenerationSinkSlot& generation_sink_slot() {
  static GenerationSinkSlot slot;
  return slot;
}

}  // namespace llm_generation_detail

void install_llm_generation_sink(std::shared_ptr<LlmGenerationSink> sink) {
  auto& slot = llm_generation_detail::generation_sink_slot();
  std::lock_guard lock(slot.mutex);
  slot.sink = std::move(sink);
}

void record_llm_generation(LlmGenerationRecord record) {
  std::shared_ptr<LlmGenerationSink> sink;
  {
    auto& slot = llm_generation_detail::generation_sink_slot();
    std::lock_guard lock(slot.mutex);
    sink = slot.sink;
  }
  if (sink) sink->record(std::move(record));
}

}  // namespace hadrel::agent_core
