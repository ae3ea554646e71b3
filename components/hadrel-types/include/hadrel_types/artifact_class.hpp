// Classification of produced files by kind and role, judged from the path text
// alone so that every subsystem judges a file the same way. Pure functions on
// texts; none touches the file system. All functions are thread-safe.
//
// Folder convention: deliverables go into `outputs`, scratch files into `work`
// and `qa`, previews and caches into sub-folders of `outputs`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::types {

enum class ArtifactKind { image, video, audio, data, markdown, html, code, document, other, hidden_code };
enum class ArtifactRole { primary, intermediate, hidden };

// "image", ..., "other", "hidden-code".
std::string_view artifact_kind_word(ArtifactKind kind) noexcept;
// "primary", "intermediate", "hidden".
std::string_view artifact_role_word(ArtifactRole role) noexcept;

// Kind hidden_code always comes with role hidden, and role hidden only with it.
struct ArtifactClass {
  ArtifactKind kind = ArtifactKind::other;
  ArtifactRole role = ArtifactRole::intermediate;

  std::string_view kind_word() const noexcept { return artifact_kind_word(kind); }
  std::string_view role_word() const noexcept { return artifact_role_word(role); }
  bool operator==(const ArtifactClass&) const = default;
};

// Lexical normalisation: trims blanks and quotes, unifies Windows separators,
// drops a verbatim drive prefix, resolves "." and "..". Never reads the disk.
std::string normalize_path_lexically(std::string_view path);

// The artifact key of a path: lexical normalisation plus verbatim UNC handling,
// with drive paths lower-cased so they compare without regard to case.
std::string normalize_artifact_path(std::string_view path);

// True when some component of the lexically normalised path equals `word`
// (ASCII case-insensitively).
bool path_has_component(std::string_view path, std::string_view word);

// The text after the last "/" or "\" once trailing separators are ignored.
// The result views `path`.
std::string_view file_name_of_path(std::string_view path) noexcept;

// Kind and role of a file; `kind_hint` is the stored kind word, may be empty.
ArtifactClass classify_artifact_path(std::string_view path, std::string_view kind_hint);

// True for lock and owner files of office programs ("~$x.docx", ".~lock.x#", ...).
bool is_office_lock_file_name(std::string_view path);

// True when the lower-cased file name ends with one of the nine office suffixes.
bool is_office_extension_suffix(std::string_view lname) noexcept;

// True for the agent's working-file names (lower-cased file name).
bool is_intermediate_file_name(std::string_view lname) noexcept;

// True for generated or edited image names (lower-cased file name).
bool is_generated_image_name(std::string_view lname) noexcept;

// True for the archive extensions (lower-cased, without the dot).
bool is_archive_extension(std::string_view ext) noexcept;

// Folders strictly between the last `outputs` component and the file name;
// none when there is no `outputs` folder or the path ends with it.
std::optional<std::vector<std::string>> dirs_below_outputs(std::string_view path);

// True when the file lies in a scratch folder below `outputs`
// (qa, work, cache, preview, .render-*).
bool is_outputs_scratch_path(std::string_view path);

// The path up to and including the first folder below the last `outputs`
// component, when a file lies at least one folder below it.
std::optional<std::string> first_folder_under_outputs(std::string_view path);

}  // namespace hadrel::types
