// What one run keeps of its requests' tool exposure, so that a request whose
// deciding inputs are those of the previous request gets the previous table
// itself: each tool's definition, hints and catalogue entry (asked again only
// of a tool without a definition version, or whose version moved), the stored
// catalogue (stored again only when it changed or the run's exposure state
// moved) and the offered table with what decided it. Owned by the run's loop
// state; REQUIRES external synchronization.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <hadrel_lib/agent/tools/request_tool_exposure.hpp>
#include <hadrel_tools_core/catalog/catalog_freeze_cache.hpp>

namespace hadrel::app::agent_tools {

class RequestToolExposureMemo {
 public:
  // The definitions expose_request_tools_with offers for the same input, as a
  // shared table: the previous call's table when nothing that decides it changed.
  tools_core::SharedToolDefinitions expose(const RequestToolExposureInput& input,
                                           const agent_core::ExposureSwitches& switches);

 private:
  struct ToolSlot {
    ToolHandle tool;
    std::optional<std::uint64_t> version;  // as the tool gave it before its definition
    bool hidden = false;
    llm::LlmToolDef offered;
    agent_core::ToolCatalogueEntry entry;
  };
  // Everything apart from the tools and the run's exposure state that the table depends on.
  struct Decided {
    std::string run_id;
    std::string run_mode;
    bool computer_use_active = false;
    bool defer = false;
    bool fetch_direct = false;
    bool output_retrieve = false;
    std::string latest_request;  // read only with deferral on
    bool operator==(const Decided&) const = default;
  };

  // Brings the slots up to the tools; true when some offered value differs.
  bool refresh_slots(std::span<const ToolHandle> tools);

  std::vector<ToolSlot> slots_;
  Decided decided_;
  std::uint64_t revision_ = 0;  // the run's exposure revision after the last call
  tools_core::SharedToolDefinitions table_;
};

}  // namespace hadrel::app::agent_tools
