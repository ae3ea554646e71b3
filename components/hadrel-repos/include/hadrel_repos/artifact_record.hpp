// One `artifacts` row as the repositories and tools share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>
#include <hadrel_types/artifact_class.hpp>
#include <hadrel_types/artifact_listing.hpp>

namespace hadrel::repos {

struct ArtifactRecord {
  std::string id;
  std::string session_id;
  std::string kind;
  std::string title;
  std::string path;
  std::string logical_path;  // empty when NULL
  std::string display_name;  // derived
  types::ArtifactClass artifact_class;  // derived kind and area
  std::optional<std::string> run_id;
  std::optional<std::string> content_sha256;
  std::int64_t revision = 0;
  std::int64_t created_at = 0;
  bool visible = true;  // false exactly when the area is hidden
  std::optional<types::ArtifactPurpose> artifact_purpose;
};

// Decodes a row that carries the `artifacts` columns (a `SELECT *` does) and
// classifies it.
db::DbResult<ArtifactRecord> decode_artifact_row(const db::DbRow& row);

// Fills the derived fields (display name, class, visibility) from the stored ones.
void classify_artifact_record(ArtifactRecord& record);

// Classifies every record, then corrects the roles run by run, taking the
// other records of the same run into account.
void classify_artifact_list(std::vector<ArtifactRecord>& records);

}  // namespace hadrel::repos
