// The guarded writes of the file tools. On the plain file system every writer
// of a path holds that path's write lock for its whole read-check-write
// sequence; inside a confinement root every path is opened relative to the
// root without following links and changes are published through staged
// files after a comparison. Every overwrite keeps a one-generation backup in
// ".hadrel-bak/<name>.bak" beside the file, and the first version of a user's
// file is retained in the session's baseline store before it changes.
// All operations block on the file system: run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_util/file_baselines.hpp>

namespace hadrel::app::tools_fs {

enum class BackupStatus : std::uint8_t { backed_up, not_applicable, too_large };

struct WriteFileOutcome {
  BackupStatus backup = BackupStatus::not_applicable;
  bool created = false;
  bool operator==(const WriteFileOutcome&) const = default;
};

// The edit of `apply_edit`: replaces the file only while it still holds
// exactly `expected` (same bytes and, on the plain file system, the same
// version throughout), after backing `expected` up.
std::expected<BackupStatus, std::string> write_text_if_unchanged(const std::string& path, std::string_view expected,
                                                                 std::string_view new_text,
                                                                 const std::optional<std::string>& jail_root);

// Retains the file's first version of this session in the baseline store.
std::expected<void, std::string> protect_file_baseline(const std::string& path, const util::FileBaselineStore& store,
                                                       const std::optional<std::string>& jail_root);

struct WriteTextRequest {
  std::string path;
  std::string content;
  bool append = false;
  bool byte_order_mark = false;
  bool protect_baseline = true;
  util::FileBaselineStore store;
  std::optional<std::string> jail_root;
};

// The write of `write_file`: append, or an atomic overwrite with backup.
std::expected<WriteFileOutcome, std::string> write_text_file(const WriteTextRequest& request);

}  // namespace hadrel::app::tools_fs
