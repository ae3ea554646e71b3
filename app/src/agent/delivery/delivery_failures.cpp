#include <hadrel_lib/agent/delivery/delivery_failures.hpp>

#include <hadrel_lib/agent/loop/turn_driver.hpp>

namespace hadrel::app::agent_delivery {
namespace delivery_failures_detail {

agent_loop::LoopFailure coded(std::string code, std::string message, std::string category,
                              std::optional<std::string> detail) {
  agent_loop::LoopFailure failure = agent_loop::LoopFailure::coded(std::move(code), std::move(message));
  failure.category = std::move(category);
  failure.detail = std::move(detail);
  return failure;
}

}  // namespace delivery_failures_detail

agent_loop::LoopFailure storage_full_error(std::string detail) {
  return delivery_failures_detail::coded("STORAGE_FULL", std::string(kStorageFullMessage), "storage_full",
                                         std::move(detail));
}

agent_loop::LoopFailure delivery_failure_to_run_error(const DeliveryFailure& failure) {
  using delivery_failures_detail::coded;
  if (const auto* message = std::get_if<DeliveryMessage>(&failure)) return agent_loop::LoopFailure::plain(message->text);
  if (const auto* incomplete = std::get_if<DeliveryIncomplete>(&failure)) {
    if (incomplete->extension == "pptx") {
      return coded("PPTX_DELIVERY_INCOMPLETE", std::string(kPptxIncompleteMessage), "pptx_delivery", incomplete->detail);
    }
    return coded("FILE_DELIVERY_INCOMPLETE", "This task did not deliver the requested ." + incomplete->extension + " file.",
                 "file_delivery", incomplete->detail);
  }
  const auto& storage = std::get<DeliveryStorageFailure>(failure);
  std::string detail = "固化交付快照失败：source=" + storage.source_path + "; snapshotRoot=" + storage.snapshot_root +
                       "; " + storage.error;
  if (storage.storage_full) return storage_full_error(std::move(detail));
  return coded("ARTIFACT_STORAGE_FAILED", std::string(kArtifactStorageMessage), "artifact_storage", std::move(detail));
}

std::optional<agent_loop::LoopFailure> run_incomplete_for_verdict(std::uint8_t verdict) {
  if (!agent_loop::is_incomplete_verdict(verdict)) return std::nullopt;
  return agent_loop::LoopFailure::coded(std::string(agent_loop::kRunIncompleteCode),
                                        std::string(agent_loop::kRunIncompleteMessage));
}

std::optional<agent_loop::LoopFailure> goal_incomplete_error(const GoalLoopInputs& inputs, bool idle_claimed) {
  if (!(inputs.goal_open && !inputs.plan_mode && idle_claimed && inputs.goal_active && !inputs.targets_written)) {
    return std::nullopt;
  }
  return agent_loop::LoopFailure::coded(std::string(agent_loop::kRunIncompleteCode),
                                        std::string(agent_loop::kRunIncompleteMessage));
}

std::optional<std::string> stop_hook_last_message(std::uint8_t verdict, bool finish_called, std::string_view finish_text,
                                                  std::string_view final_text) {
  if (run_incomplete_for_verdict(verdict)) return std::nullopt;
  const std::string_view chosen = finish_called && !finish_text.empty() ? finish_text : final_text;
  if (chosen.empty()) return std::nullopt;
  return std::string(chosen);
}

}  // namespace hadrel::app::agent_delivery
