// Derived fields of artifact rows and the per-run correction of a listing
// (promotion, figures of a document, duplicate images, media folders).
// Functions work on caller-owned values and keep no state; all are thread-safe.
#pragma once

#include <hadrel_types/artifact_class.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::types {

// The purpose a tool call declared for a file (column `artifact_purpose`).
enum class ArtifactPurpose { deliverable, intermediate };

// Exact, case-sensitive: "deliverable" or "intermediate"; anything else is none.
std::optional<ArtifactPurpose> parse_artifact_purpose(std::string_view text) noexcept;
std::string_view artifact_purpose_word(ArtifactPurpose purpose) noexcept;

// One decoded `artifacts` row with its derived fields.
struct ArtifactListEntry {
  std::string id;
  std::string session_id;
  std::string stored_kind;   // column `kind`; only the kind hint of the classification
  std::string title;
  std::string path;
  std::string logical_path;  // empty when NULL
  std::string file_name;     // derived display name
  std::string display_kind;  // derived kind word
  std::string role;          // derived role word
  std::optional<std::string> run_id;
  std::optional<std::string> content_sha256;
  std::int64_t revision = 0;  // 0 when NULL
  std::int64_t created_at = 0;
  bool visible = true;        // derived: role is not "hidden"
  std::optional<ArtifactPurpose> purpose;
};

// The logical path when not empty, else the path when not empty, else the title.
std::string_view artifact_classification_path(const ArtifactListEntry& entry) noexcept;

// The path's class with the declared purpose applied; hidden files stay hidden.
ArtifactClass classify_artifact_with_purpose(std::string_view path, std::string_view kind_hint,
                                             std::optional<ArtifactPurpose> purpose);

// Fills file name, display kind, role and visible flag of one entry.
void refresh_artifact_derived_fields(ArtifactListEntry& entry);

// Corrects the roles of a listing run by run; entries without a run id form one group.
void reconcile_run_artifact_roles(std::span<ArtifactListEntry> entries);

// False only for "hidden" and "intermediate" when intermediates were not asked for.
bool is_artifact_role_listed(std::optional<std::string_view> role, bool include_intermediates) noexcept;

// 3 inside `outputs`, 2 inside `image-search`, 0 on the desktop, 1 elsewhere.
int artifact_location_rank(const ArtifactListEntry& entry);

// Folders (ending in "/") of the run's primary video and audio files below `outputs`,
// in entry order; a file directly in `outputs` contributes nothing.
std::vector<std::string> primary_media_dirs(std::span<const ArtifactListEntry> entries, std::string_view run_id);

}  // namespace hadrel::types
