#include <hadrel_repos/artifact_record.hpp>

#include <hadrel_repos/row_readers.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::repos {
namespace artifact_record_detail {

// The last segment of a path-like text, ignoring trailing separators.
std::string last_segment(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  const auto cut = text.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

const std::string& first_non_empty(const std::string& a, const std::string& b, const std::string& fallback) {
  if (!a.empty()) return a;
  if (!b.empty()) return b;
  return fallback;
}

}  // namespace artifact_record_detail

void classify_artifact_record(ArtifactRecord& rec) {
  namespace ard = artifact_record_detail;
  const std::string& name_source = hadrel::util::is_blank(rec.title)
                                       ? ard::first_non_empty(rec.logical_path, rec.path, rec.title)
                                       : rec.title;
  rec.display_name = ard::last_segment(name_source);
  const std::string& path_source = ard::first_non_empty(rec.logical_path, rec.path, rec.title);
  rec.artifact_class = types::classify_artifact_with_purpose(path_source, rec.kind, rec.artifact_purpose);
  rec.visible = rec.artifact_class.role != types::ArtifactRole::hidden;
}

void classify_artifact_list(std::vector<ArtifactRecord>& records) {
  std::vector<types::ArtifactListEntry> entries;
  entries.reserve(records.size());
  for (auto& rec : records) {
    classify_artifact_record(rec);
    types::ArtifactListEntry e;
    e.id = rec.id;
    e.session_id = rec.session_id;
    e.stored_kind = rec.kind;
    e.title = rec.title;
    e.path = rec.path;
    e.logical_path = rec.logical_path;
    e.file_name = rec.display_name;
    e.display_kind = std::string(rec.artifact_class.kind_word());
    e.role = std::string(rec.artifact_class.role_word());
    e.run_id = rec.run_id;
    e.content_sha256 = rec.content_sha256;
    e.revision = rec.revision;
    e.created_at = rec.created_at;
    e.visible = rec.visible;
    e.purpose = rec.artifact_purpose;
    entries.push_back(std::move(e));
  }
  types::reconcile_run_artifact_roles(entries);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& role = entries[i].role;
    auto& cls = records[i].artifact_class;
    if (role == types::artifact_role_word(types::ArtifactRole::primary)) {
      cls.role = types::ArtifactRole::primary;
    } else if (role == types::artifact_role_word(types::ArtifactRole::hidden)) {
      cls.role = types::ArtifactRole::hidden;
    } else {
      cls.role = types::ArtifactRole::intermediate;
    }
    records[i].visible = cls.role != types::ArtifactRole::hidden;
  }
}

db::DbResult<ArtifactRecord> decode_artifact_row(const db::DbRow& row) {
  ArtifactRecord rec;
  // Read in this fixed order so the first failing column is the one reported.
  auto logical_path = row_get_opt_string_by_name(row, "logical_path");
  if (!logical_path) return std::unexpected(logical_path.error());
  rec.logical_path = logical_path->value_or("");
  auto revision = row_get_opt_i64_by_name(row, "revision");
  if (!revision) return std::unexpected(revision.error());
  rec.revision = revision->value_or(0);
  auto sha = row_get_opt_string_by_name(row, "content_sha256");
  if (!sha) return std::unexpected(sha.error());
  rec.content_sha256 = std::move(*sha);
  for (auto [name, field] : {std::pair{"id", &rec.id}, std::pair{"session_id", &rec.session_id}}) {
    auto value = row_get_string_by_name(row, name);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  auto run_id = row_get_opt_string_by_name(row, "run_id");
  if (!run_id) return std::unexpected(run_id.error());
  rec.run_id = std::move(*run_id);
  for (auto [name, field] : {std::pair{"kind", &rec.kind}, std::pair{"title", &rec.title}, std::pair{"path", &rec.path}}) {
    auto value = row_get_string_by_name(row, name);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  auto purpose = row_get_opt_string_by_name(row, "artifact_purpose");
  if (!purpose) return std::unexpected(purpose.error());
  if (*purpose) rec.artifact_purpose = types::parse_artifact_purpose(**purpose);
  auto created = row_get_i64_by_name(row, "created_at");
  if (!created) return std::unexpected(created.error());
  rec.created_at = *created;

  classify_artifact_record(rec);
  return rec;
}

}  // namespace hadrel::repos
