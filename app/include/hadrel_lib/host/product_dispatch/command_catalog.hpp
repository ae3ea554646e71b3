// The product command catalogue: the names `command.invoke` answers, by the
// group that owns them. The memory and knowledge sets double as the
// membership tables of their routing.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace hadrel::app::product_dispatch {

// A fixed, byte-sorted set of command names.
using NameSet = std::span<const std::string_view>;

bool name_in(NameSet set, std::string_view name) noexcept;

extern const NameSet kPreCheckCommands;       // answered before any group
extern const NameSet kHostCapsCommands;
extern const NameSet kSessionCommands;
extern const NameSet kConversationCommands;
extern const NameSet kSettingsCommands;
extern const NameSet kCatalogCommands;
extern const NameSet kMcpCommands;
extern const NameSet kAccountCommands;
extern const NameSet kRunCommands;
extern const NameSet kExpertCommands;
extern const NameSet kScheduledTaskCommands;
extern const NameSet kRuntimeCommands;
extern const NameSet kCloudSyncCommands;
extern const NameSet kChannelCommands;
extern const NameSet kObservabilityCommands;
extern const NameSet kPluginCommands;         // routed by the "plugin_" prefix
extern const NameSet kMemoryCommands;
extern const NameSet kKnowledgeCommands;

// The whole catalogue, ascending by bytes, without duplicates.
std::vector<std::string_view> list_product_commands();

}  // namespace hadrel::app::product_dispatch
