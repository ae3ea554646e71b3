#include <hadrel_lib/agent/run/params.hpp>

#include <hadrel_lib/agent/setup/run_cells.hpp>
#include <hadrel_util/text.hpp>

#include <array>

namespace hadrel::app::agent_run {
namespace params_detail {

constexpr std::array<std::string_view, 6> kEntryPoints = {"composer", "screenshot", "document",
                                                          "open_target", "file_drop", "self_key"};
// The fixed scene catalogue.
constexpr std::array<std::string_view, 4> kScenes = {"ai_browser", "knowledge", "meeting", "settings"};

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string local_surface(std::string_view source_ref) {
  const std::string_view ref = util::trim_unicode(source_ref);
  if (ref == "webui") return "webui_chat";
  if (ref.empty() || ref == "composer") return "composer_chat";
  return std::string(ref);
}

}  // namespace params_detail

using namespace params_detail;

LivingLoopMode living_loop_mode_from(std::optional<std::string_view> value) {
  if (!value) return LivingLoopMode::standard;
  const std::string word = util::ascii_lower(util::trim_unicode(*value));
  if (word == "0" || word == "no" || word == "off" || word == "false") return LivingLoopMode::off;
  if (word == "shadow") return LivingLoopMode::shadow;
  return LivingLoopMode::standard;
}

TelemetryLabels telemetry_labels(const TelemetryLabelInputs& in) {
  TelemetryLabels labels;
  if (in.run_hints) {
    if (in.run_hints->workflow_template) {
      if (auto id = non_blank_trimmed(in.run_hints->workflow_template->id)) labels.template_label = "template:" + *id;
    }
    if (!in.run_hints->preferred_suites.empty()) {
      if (auto suite = non_blank_trimmed(in.run_hints->preferred_suites.front())) labels.expert_label = "expert:" + *suite;
    }
  }
  if (auto explicit_label = non_blank_trimmed(in.telemetry_label)) {
    labels.surface = *explicit_label;
  } else if (labels.template_label) {
    labels.surface = *labels.template_label;
  } else if (labels.expert_label) {
    labels.surface = *labels.expert_label;
  } else {
    switch (in.source) {
      case types::RunSource::local:
        labels.surface = local_surface(in.source_ref);
        break;
      case types::RunSource::scheduler:
        labels.surface = "scheduler_job";
        break;
      case types::RunSource::channel:
        labels.surface = "channel_inbound";
        break;
      case types::RunSource::subagent:
        labels.surface = "subagent";
        break;
      case types::RunSource::plan_step:
        labels.surface = "plan_step";
        break;
      case types::RunSource::api:
        labels.surface = "developer_api";
        break;
    }
  }
  if (auto explicit_traffic = non_blank_trimmed(in.traffic)) {
    labels.traffic = *explicit_traffic;
  } else {
    const bool smoke_env = in.traffic_env && util::ascii_lower(util::trim_unicode(*in.traffic_env)) == "smoke";
    const std::string ref = util::ascii_lower(in.source_ref);
    const bool smoke = smoke_env || ref.find("smoke") != std::string::npos ||
                       ref.find("verify") != std::string::npos || in.client == "smoke";
    labels.traffic = smoke ? "smoke" : "prod";
  }
  return labels;
}

std::vector<std::string> run_tool_suites(std::string_view client) {
  if (client == "webui") return {"core", "office", "shell"};
  return {"core", "office", "browser", "computer_use", "shell"};
}

std::optional<std::string> normalize_run_entry(std::optional<std::string_view> entry) {
  if (!entry) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(*entry);
  for (auto known : kEntryPoints) {
    if (trimmed == known) return std::string(trimmed);
  }
  for (auto scene : kScenes) {
    if (trimmed == scene) return std::string(trimmed);
  }
  return std::nullopt;
}

std::shared_ptr<agent_setup::RunSharedCells> RunParams::make_run_cells() {
  return std::make_shared<agent_setup::RunSharedCells>();
}

}  // namespace hadrel::app::agent_run
