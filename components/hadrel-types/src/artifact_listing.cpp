#include <hadrel_types/artifact_listing.hpp>

#include <hadrel_util/text.hpp>

#include <algorithm>
#include <unordered_map>

namespace hadrel::types {
namespace artifact_listing_detail {

constexpr std::string_view kPrimary = "primary";
constexpr std::string_view kIntermediate = "intermediate";

bool has_work_or_qa(std::string_view path) {
  return path_has_component(path, "work") || path_has_component(path, "qa");
}

bool is_desktop_path(std::string_view path) {
  return path_has_component(path, "Desktop") || path_has_component(path, "桌面");
}

bool group_has_primary_document(std::span<ArtifactListEntry> entries, const std::vector<std::size_t>& group) {
  for (auto i : group) {
    if (entries[i].display_kind == "document" && entries[i].role == kPrimary) return true;
  }
  return false;
}

bool is_promotable(const ArtifactListEntry& entry) {
  if (entry.purpose == ArtifactPurpose::intermediate || entry.role != kIntermediate) return false;
  const std::string_view cpath = artifact_classification_path(entry);
  if (entry.display_kind == "document") {
    return path_has_component(cpath, "work") && !path_has_component(cpath, "qa") && !is_outputs_scratch_path(cpath);
  }
  if (entry.display_kind == "image") {
    if (has_work_or_qa(cpath) || is_outputs_scratch_path(cpath)) return false;
    const std::string lname = hadrel::util::ascii_lower(entry.file_name);
    return is_generated_image_name(lname) || lname.starts_with("search-") || lname.starts_with("search_") ||
           path_has_component(cpath, "image-search") || is_desktop_path(cpath);
  }
  return false;
}

void demote_duplicate_images(std::span<ArtifactListEntry> entries, const std::vector<std::size_t>& group) {
  std::unordered_map<std::string, std::size_t> survivors;
  for (auto i : group) {
    auto& entry = entries[i];
    if (entry.display_kind != "image" || entry.role != kPrimary || !entry.content_sha256 ||
        entry.content_sha256->empty()) {
      continue;
    }
    auto [it, inserted] = survivors.try_emplace(*entry.content_sha256, i);
    if (inserted) continue;
    auto& survivor = entries[it->second];
    if (artifact_location_rank(entry) > artifact_location_rank(survivor)) {
      survivor.role = kIntermediate;
      it->second = i;
    } else {
      entry.role = kIntermediate;
    }
  }
}

void demote_media_parts(std::span<ArtifactListEntry> entries, const std::vector<std::size_t>& group,
                        std::string_view run_id) {
  std::vector<std::string> video_folders;
  for (auto i : group) {
    if (entries[i].display_kind != "video") continue;
    if (auto folder = first_folder_under_outputs(artifact_classification_path(entries[i]))) {
      video_folders.push_back(std::move(*folder));
    }
  }
  // The group is exactly the entries of this run, so the whole list can be scanned.
  const auto media_dirs = primary_media_dirs(entries, run_id);

  for (auto i : group) {
    auto& entry = entries[i];
    if (entry.role != kPrimary) continue;
    const std::string p = normalize_artifact_path(artifact_classification_path(entry));
    bool demote = false;
    if (entry.display_kind == "audio") {
      const auto folder = first_folder_under_outputs(p);
      const auto dirs = dirs_below_outputs(p);
      const bool in_video_folder =
          folder && std::find(video_folders.begin(), video_folders.end(), *folder) != video_folders.end();
      bool in_audio_dir = false;
      if (dirs) {
        for (const auto& d : *dirs) {
          if (hadrel::util::ascii_lower(d) == "audio") in_audio_dir = true;
        }
      }
      demote = in_video_folder && in_audio_dir;
    }
    for (const auto& dir : media_dirs) {
      if (demote) break;
      demote = p.starts_with(dir) && std::string_view(p).substr(dir.size()).find('/') != std::string_view::npos;
    }
    if (demote) entry.role = kIntermediate;
  }
}

}  // namespace artifact_listing_detail

namespace ald = artifact_listing_detail;

std::optional<ArtifactPurpose> parse_artifact_purpose(std::string_view text) noexcept {
  if (text == "deliverable") return ArtifactPurpose::deliverable;
  if (text == "intermediate") return ArtifactPurpose::intermediate;
  return std::nullopt;
}

std::string_view artifact_purpose_word(ArtifactPurpose purpose) noexcept {
  return purpose == ArtifactPurpose::deliverable ? "deliverable" : "intermediate";
}

std::string_view artifact_classification_path(const ArtifactListEntry& entry) noexcept {
  if (!entry.logical_path.empty()) return entry.logical_path;
  if (!entry.path.empty()) return entry.path;
  return entry.title;
}

ArtifactClass classify_artifact_with_purpose(std::string_view path, std::string_view kind_hint,
                                             std::optional<ArtifactPurpose> purpose) {
  ArtifactClass c = classify_artifact_path(path, kind_hint);
  if (c.role == ArtifactRole::hidden) return c;
  if (purpose == ArtifactPurpose::intermediate) {
    c.role = ArtifactRole::intermediate;
    return c;
  }
  // A declared deliverable is trusted except where the folder convention or the
  // working-file names say it is scratch.
  const bool keep = is_outputs_scratch_path(path) ||
                    (!path_has_component(path, "outputs") && ald::has_work_or_qa(path)) || !purpose ||
                    is_intermediate_file_name(hadrel::util::ascii_lower(file_name_of_path(path)));
  if (!keep) c.role = ArtifactRole::primary;
  return c;
}

void refresh_artifact_derived_fields(ArtifactListEntry& entry) {
  const std::string_view cpath = artifact_classification_path(entry);
  std::string_view name_source = entry.title;
  if (hadrel::util::is_blank(entry.title)) {
    name_source = entry.logical_path.empty() ? cpath : std::string_view(entry.logical_path);
  }
  entry.file_name = std::string(file_name_of_path(name_source));
  const ArtifactClass c = classify_artifact_with_purpose(cpath, entry.stored_kind, entry.purpose);
  entry.display_kind = std::string(c.kind_word());
  entry.role = std::string(c.role_word());
  entry.visible = c.role != ArtifactRole::hidden;
}

void reconcile_run_artifact_roles(std::span<ArtifactListEntry> entries) {
  // Groups in order of first appearance; the entries without a run id are one group.
  std::vector<std::optional<std::string>> keys;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::size_t g = 0;
    while (g < keys.size() && keys[g] != entries[i].run_id) ++g;
    if (g == keys.size()) {
      keys.push_back(entries[i].run_id);
      groups.emplace_back();
    }
    groups[g].push_back(i);
  }

  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    if (!ald::group_has_primary_document(entries, group)) {
      for (auto i : group) {
        if (ald::is_promotable(entries[i])) entries[i].role = ald::kPrimary;
      }
    }
    if (ald::group_has_primary_document(entries, group)) {
      for (auto i : group) {
        if (entries[i].display_kind == "image" && entries[i].role == ald::kPrimary) {
          entries[i].role = ald::kIntermediate;
        }
      }
    }
    ald::demote_duplicate_images(entries, group);
    if (keys[g]) ald::demote_media_parts(entries, group, *keys[g]);
  }
}

bool is_artifact_role_listed(std::optional<std::string_view> role, bool include_intermediates) noexcept {
  if (!role || include_intermediates) return true;
  return *role != "hidden" && *role != "intermediate";
}

int artifact_location_rank(const ArtifactListEntry& entry) {
  const std::string_view cpath = artifact_classification_path(entry);
  if (path_has_component(cpath, "outputs")) return 3;
  if (path_has_component(cpath, "image-search")) return 2;
  if (ald::is_desktop_path(cpath)) return 0;
  return 1;
}

std::vector<std::string> primary_media_dirs(std::span<const ArtifactListEntry> entries, std::string_view run_id) {
  std::vector<std::string> dirs;
  for (const auto& entry : entries) {
    if (entry.run_id != run_id || entry.role != ald::kPrimary) continue;
    if (entry.display_kind != "video" && entry.display_kind != "audio") continue;
    const std::string_view cpath = artifact_classification_path(entry);
    if (!path_has_component(cpath, "outputs")) continue;
    const std::string p = normalize_artifact_path(cpath);
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string_view folder = std::string_view(p).substr(0, slash);
    const std::string_view folder_name = folder.substr(folder.rfind('/') + 1);
    if (hadrel::util::ascii_lower(folder_name) == "outputs") continue;
    dirs.push_back(std::string(folder) + "/");
  }
  return dirs;
}

}  // namespace hadrel::types
