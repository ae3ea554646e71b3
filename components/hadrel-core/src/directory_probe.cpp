#include <hadrel_core/directory_probe.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include <hadrel_util/unique_fd.hpp>

namespace hadrel::core {

namespace directory_probe_detail {

enum class ProbeFault { ReadbackMismatch = 1, DestinationExists = 2 };

class ProbeFaultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "directory-probe"; }
  std::string message(int value) const override {
    return value == static_cast<int>(ProbeFault::ReadbackMismatch) ? "directory probe readback mismatch"
                                                                  : "probe destination exists";
  }
};

std::error_code make_fault(ProbeFault fault) {
  static const ProbeFaultCategory category;
  return {static_cast<int>(fault), category};
}

std::error_code last_os_error() { return {errno, std::system_category()}; }

std::atomic<std::uint64_t> probe_counter{0};

constexpr std::string_view kProbeContent = "probe";

std::filesystem::path probe_path_in(const std::filesystem::path& directory) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return directory / fmt::format(".write-probe-{}-{}-{}", ::getpid(), nanos, probe_counter.fetch_add(1));
}

std::error_code write_all_and_flush(int fd) {
  std::string_view rest = kProbeContent;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return {};
}

std::error_code read_back(const std::filesystem::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return last_os_error();
  std::string content;
  char buffer[64];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > kProbeContent.size()) break;
  }
  return content == kProbeContent ? std::error_code{} : make_fault(ProbeFault::ReadbackMismatch);
}

}  // namespace directory_probe_detail

DirectoryProbe::DirectoryProbe(const std::filesystem::path& directory)
    : probe_(directory_probe_detail::probe_path_in(directory)) {
  target_ = probe_;
  target_ += ".renamed";
}

void DirectoryProbe::run() noexcept {
  namespace d = directory_probe_detail;
  failed_operation_ = nullptr;
  error_.clear();
  auto fail = [&](const char* operation, std::error_code error) {
    failed_operation_ = operation;
    error_ = error;
  };

  util::UniqueFd fd(::open(probe_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail("createFile", d::last_os_error());

  // From here on, whatever file exists is removed on failure.
  const std::filesystem::path* existing = &probe_;
  auto fail_and_clean = [&](const char* operation, std::error_code error) {
    ::unlink(existing->c_str());
    fail(operation, error);
  };

  if (auto error = d::write_all_and_flush(fd.get())) return fail_and_clean("writeFile", error);
  fd.reset();
  if (auto error = d::read_back(probe_)) return fail_and_clean("readFile", error);

  struct stat info{};
  if (::lstat(target_.c_str(), &info) == 0) {
    return fail_and_clean("rename", d::make_fault(d::ProbeFault::DestinationExists));
  }
  if (errno != ENOENT) return fail_and_clean("rename", d::last_os_error());
  if (::rename(probe_.c_str(), target_.c_str()) != 0) return fail_and_clean("rename", d::last_os_error());
  existing = &target_;
  if (::unlink(target_.c_str()) != 0) return fail_and_clean("unlink", d::last_os_error());
}

std::expected<void, util::DirectoryAccessError> DirectoryProbe::result() const {
  if (failed_operation_ == nullptr) return {};
  return std::unexpected(util::DirectoryAccessError{"userFiles", failed_operation_, probe_, error_});
}

std::expected<void, util::DirectoryAccessError> write_probe_directory(const std::filesystem::path& directory) {
  DirectoryProbe probe(directory);
  probe.run();
  return probe.result();
}

}  // namespace hadrel::core
