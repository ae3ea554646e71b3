#include <hadrel_agent_core/telemetry/llm_generation.hpp>

#include "../common/installed_sink.hpp"

namespace hadrel::agent_core {

void install_llm_generation_sink(std::shared_ptr<LlmGenerationSink> sink) {
  detail::InstalledSink<LlmGenerationSink>::install(std::move(sink));
}

void record_llm_generation(LlmGenerationRecord record) {
  detail::InstalledSink<LlmGenerationSink>::record(std::move(record));
}

bool llm_generation_sink_installed() { return detail::InstalledSink<LlmGenerationSink>::installed(); }

}  // namespace hadrel::agent_core
