#include <hadrel_extensions/tool_file_write.hpp>

#include <hadrel_tools_core/arg_checks/tool_paths.hpp>
#include <hadrel_tools_core/types/delivery_candidates.hpp>
#include <hadrel_types/artifact_class.hpp>

namespace hadrel::extensions {

std::expected<void, std::string> record_tool_file_write(const tools_core::ToolContext& context, std::string_view kind,
                                                        std::string_view display_name, std::string_view resolved_path,
                                                        std::optional<types::ArtifactPurpose> purpose) {
  auto path = tools_core::resolve_tool_path(context, resolved_path, tools_core::ToolPathMode::write);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!context.delivery_candidates) return {};
  tools_core::DeliveryCandidateRegistry& registry = *context.delivery_candidates;
  if (purpose) registry.set_purpose(*path, std::string(types::artifact_purpose_word(*purpose)));
  const types::ArtifactClass cls = types::classify_artifact_with_purpose(*path, kind, purpose);
  registry.add(tools_core::DeliveryCandidate{std::string(kind), std::string(display_name), *path,
                                             std::string(cls.role_word())});
  return {};
}

}  // namespace hadrel::extensions
