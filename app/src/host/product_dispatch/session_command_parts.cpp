#include "session_command_parts.hpp"

#include <utility>

#include <hadrel_core/agent_backend_guards.hpp>
#include <hadrel_repos/session_record.hpp>

namespace hadrel::app::product_dispatch::session_parts {

CommandResult map_active_run_refusal(std::string failure) {
  if (failure == core::session_has_active_run_text(core::kDeleteActionWord) ||
      failure ==
          core::session_has_active_run_text(core::kChangeWorkDirActionWord)) {
    return std::unexpected(
        product_command_error(core::kSessionHasActiveRunCode, failure));
  }
  return std::unexpected(std::move(failure));
}

nlohmann::json session_json(const repos::SessionRecord &record) {
  return nlohmann::json::parse(repos::session_record_to_json(record).dump());
}

nlohmann::json sessions_json(const std::vector<repos::SessionRecord> &records) {
  auto out = nlohmann::json::array();
  for (const auto &record : records)
    out.push_back(session_json(record));
  return out;
}

std::expected<std::string, std::string>
args_session_id_or_id(const nlohmann::json &args) {
  if (auto id = args_opt_trimmed_str(args, "sessionId"))
    return std::move(*id);
  return args_required_trimmed_str(args, "id");
}

} // namespace hadrel::app::product_dispatch::session_parts
