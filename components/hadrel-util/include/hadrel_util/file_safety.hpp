// Checks made before touching a user's file: canonical target keys, containment
// in the granted roots, symbolic-link refusal, change stamps and user texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <hadrel_util/file_status.hpp>
#include <hadrel_util/io_error.hpp>

namespace hadrel::util {

// What is remembered of a file to notice later changes.
struct FileStamp {
  std::optional<std::int64_t> modified_ns;
  std::uint64_t size = 0;
  std::optional<std::int64_t> created_ns;
  // Both times missing compare equal; exactly one missing compares different.
  bool operator==(const FileStamp&) const = default;
};

// Canonical path (links and ".." resolved); a missing file gets its canonical
// parent joined with its name, so the key stays the same once it is created.
std::expected<std::filesystem::path, std::string> resolve_target_path(const std::filesystem::path& path);
std::string user_io_error_text(const IoError& error);
std::string user_io_error_text(const std::error_code& ec);
// Fails with "拒绝符号链接或重解析点路径" when the path itself is a symbolic link.
std::expected<void, std::string> refuse_symlink_path(const std::filesystem::path& path);
std::expected<std::filesystem::path, std::string> normalize_for_containment(const std::filesystem::path& path);
bool is_within_roots(const std::filesystem::path& path, const std::filesystem::path& root_a,
                     const std::filesystem::path& root_b);
FileStamp file_stamp_of(const FileStatus& status);
bool file_stamps_equal(const FileStatus& a, const FileStatus& b);
std::string file_changed_message();
// Extension without its dot, compared after ASCII lower-casing.
bool is_office_extension(std::string_view extension);

}  // namespace hadrel::util
