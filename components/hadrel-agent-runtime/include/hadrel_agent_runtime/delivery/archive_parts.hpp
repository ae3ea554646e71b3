// Presentations written by scripts sometimes hold the same archive part twice
// (a slide added by name again); office programs then refuse the file. This
// rewrites such a ZIP archive so that every part name occurs once, keeping the
// part written last, and copies every kept part byte for byte. Pure.
#pragma once

#include <string>
#include <string_view>

namespace hadrel::agent_runtime {

bool is_pptx_path(std::string_view path);

struct ArchiveMerge {
  enum class Kind { unchanged, merged, failed } kind = Kind::unchanged;
  std::string bytes;  // the rewritten archive, for `merged`
  std::string code;   // "zip64", "method", "encrypted", "malformed", for `failed`
};

ArchiveMerge merge_duplicate_archive_parts(std::string_view archive);

}  // namespace hadrel::agent_runtime
