#include <hadrel_hooks/run_hook_event.hpp>

#include <nlohmann/json.hpp>

namespace hadrel::hooks {

std::string serialize_run_hook_event(const RunHookEvent& event) {
  using Json = nlohmann::ordered_json;
  Json out = Json::object();
  out["schema_version"] = event.schema_version;
  out["hook_event_name"] = event.hook_event_name;
  out["run_id"] = event.run_id;
  out["session_id"] = event.session_id;
  out["cwd"] = event.cwd;
  out["source"] = event.source;
  out["permission_mode"] = event.permission_mode;
  out["timestamp"] = event.timestamp;
  if (event.terminal) {
    Json terminal = Json::object();
    terminal["status"] = event.terminal->status;
    if (event.terminal->code) terminal["code"] = *event.terminal->code;
    if (event.terminal->message) terminal["message"] = *event.terminal->message;
    out["terminal"] = std::move(terminal);
  }
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace hadrel::hooks
