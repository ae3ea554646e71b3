#include <hadrel_extensions/candidate_sampling.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hadrel_types/artifact_class.hpp>

namespace hadrel::extensions {
namespace candidate_sampling_detail {

// A regular file that this process can open for reading, without following a final link.
bool readable_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

}  // namespace candidate_sampling_detail

std::expected<std::vector<tools_core::SampledCandidate>, std::string> sample_candidate_contents(
    const std::vector<std::string>& paths, const std::set<std::string>& known) {
  std::vector<tools_core::SampledCandidate> out;
  std::set<std::string> seen = known;
  for (const auto& path : paths) {
    if (path.empty() || !seen.insert(types::normalize_artifact_path(path)).second) continue;
    if (!candidate_sampling_detail::readable_regular_file(path)) continue;
    const types::ArtifactClass cls = types::classify_artifact_path(path, "");
    out.push_back({std::string(cls.kind_word()), std::string(types::file_name_of_path(path)), path, true});
  }
  return out;
}

}  // namespace hadrel::extensions
