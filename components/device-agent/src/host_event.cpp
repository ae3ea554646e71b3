#include <device_agent/host_event.hpp>

#include <string_view>

#include <device_agent/rpc_envelope.hpp>
#include <hadrel_util/json_text.hpp>

namespace hadrel::device_agent {
namespace {

nlohmann::json product_params(std::string name, nlohmann::json payload) {
  return nlohmann::json{{"type", "product"}, {"name", std::move(name)}, {"payload", std::move(payload)}};
}

void append_position(std::string& out, std::string_view member, std::optional<std::int64_t> value) {
  if (!value) return;
  out += member;
  out += std::to_string(*value);
  out.push_back(',');
}

// The params object in its name order: generation, journalId, payload, runId,
// stateVersion, type; the payload text goes in as it stands.
bool append_run_event(const RunEventItem& run, std::string& out) {
  out.reserve(out.size() + (run.payload ? run.payload->size() : 0) + run.run_id.size() + 160);
  out += R"({"jsonrpc":"2.0","method":"event.agent","params":{)";
  append_position(out, R"("generation":)", run.generation);
  append_position(out, R"("journalId":)", run.journal_id);
  out += R"("payload":)";
  out += run.payload ? std::string_view(*run.payload) : std::string_view("null");
  out += R"(,"runId":)";
  if (!util::append_json_string(out, run.run_id)) return false;
  if (run.state_version) {
    out += R"(,"stateVersion":)";
    out += std::to_string(*run.state_version);
  }
  out += R"(,"type":"run_event"}})";
  return true;
}

}  // namespace

bool encode_host_event(const HostAgentEvent& event, std::string& out) {
  if (const auto* run = std::get_if<RunEventItem>(&event)) {
    const auto mark = out.size();
    if (append_run_event(*run, out)) return true;
    out.resize(mark);
    return false;
  }
  const auto& product = std::get<ProductEventItem>(event);
  return encode_rpc_notification("event.product", product_params(product.name, product.payload), out);
}

HostEventNotification lag_notification(std::uint64_t lost) {
  return {"event.product", product_params("events-lagged", nlohmann::json{{"lost", lost}})};
}

}  // namespace hadrel::device_agent
