#include <hadrel_lib/host/host_tools.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace hadrel::app {
namespace host_tools_detail {

using Json = nlohmann::json;

// Reads an optional member of the expected type into `out`; a present member of another type is an error.
template <class T>
std::optional<std::string> read_member(const Json& value, const char* key, T& out, bool (Json::*is_type)() const noexcept) {
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return std::nullopt;
  if (!((*it).*is_type)()) return fmt::format("`{}` has the wrong type", key);
  out = it->get<T>();
  return std::nullopt;
}

std::optional<std::string> read_texts(const Json& value, const char* key, std::vector<std::string>& out) {
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return std::nullopt;
  if (!it->is_array() || !std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_string(); })) {
    return fmt::format("`{}` must be an array of strings", key);
  }
  out = it->get<std::vector<std::string>>();
  return std::nullopt;
}

std::mutex& port_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<HostToolPort>& installed_port() {
  static std::shared_ptr<HostToolPort> port;
  return port;
}

}  // namespace host_tools_detail

using namespace host_tools_detail;

struct HostToolRegistry::State {
  mutable std::shared_mutex mutex;
  std::vector<HostToolDef> defs;  // guarded by mutex, registration order
};

std::expected<HostToolDef, std::string> parse_host_tool_def(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("a host tool definition must be an object"));
  for (const char* required : {"name", "description", "inputSchema"}) {
    if (!value.contains(required)) return std::unexpected(fmt::format("missing field `{}`", required));
  }
  HostToolDef def;
  std::optional<std::string> error;
  auto check = [&](std::optional<std::string> e) {
    if (e && !error) error = std::move(e);
  };
  check(read_member(value, "name", def.name, &Json::is_string));
  check(read_member(value, "description", def.description, &Json::is_string));
  def.input_schema = value.at("inputSchema");
  check(read_member(value, "readOnly", def.read_only, &Json::is_boolean));
  check(read_member(value, "parallelSafe", def.parallel_safe, &Json::is_boolean));
  check(read_member(value, "highRisk", def.high_risk, &Json::is_boolean));
  check(read_member(value, "forceApproval", def.force_approval, &Json::is_boolean));
  std::string text;
  if (value.contains("riskTier") && !value.at("riskTier").is_null()) {
    check(read_member(value, "riskTier", text, &Json::is_string));
    def.risk_tier = text;
  }
  if (value.contains("exposure") && !value.at("exposure").is_null()) {
    check(read_member(value, "exposure", text, &Json::is_string));
    def.exposure = text;
  }
  std::uint64_t timeout = 0;
  if (value.contains("timeoutMs") && !value.at("timeoutMs").is_null()) {
    check(read_member(value, "timeoutMs", timeout, &Json::is_number_unsigned));
    def.timeout_ms = timeout;
  }
  check(read_texts(value, "capabilityIds", def.capability_ids));
  check(read_texts(value, "tags", def.tags));
  check(read_member(value, "demandGated", def.demand_gated, &Json::is_boolean));
  check(read_member(value, "enabled", def.enabled, &Json::is_boolean));
  check(read_member(value, "delegateAllowed", def.delegate_allowed, &Json::is_boolean));
  if (auto ui = value.find("ui"); ui != value.end() && !ui->is_null()) {
    if (!ui->is_object()) {
      check(std::string("`ui` must be an object"));
    } else {
      check(read_member(*ui, "blocksUntilUserAction", def.blocks_until_user_action, &Json::is_boolean));
    }
  }
  if (error) return std::unexpected(std::move(*error));
  return def;
}

HostToolRegistry::HostToolRegistry() : state_(std::make_shared<State>()) {}

void HostToolRegistry::insert(HostToolDef def) {
  std::unique_lock lock(state_->mutex);
  auto it = std::find_if(state_->defs.begin(), state_->defs.end(), [&](const auto& d) { return d.name == def.name; });
  if (it != state_->defs.end()) {
    *it = std::move(def);
  } else {
    state_->defs.push_back(std::move(def));
  }
}

std::vector<HostToolDef> HostToolRegistry::snapshot() const {
  std::shared_lock lock(state_->mutex);
  return state_->defs;
}

std::shared_ptr<HostToolRegistry> host_tool_registry() {
  static const auto registry = std::make_shared<HostToolRegistry>();
  return registry;
}

std::vector<HostToolDef> snapshot_host_tools() { return host_tool_registry()->snapshot(); }

void install_host_tool_port(std::shared_ptr<HostToolPort> port) {
  std::lock_guard lock(port_mutex());
  installed_port() = std::move(port);
}

std::shared_ptr<HostToolPort> host_tool_port() {
  std::lock_guard lock(port_mutex());
  return installed_port();
}

}  // namespace hadrel::app
