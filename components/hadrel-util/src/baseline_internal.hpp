// Texts and small I/O helpers shared by the baseline store, change tokens and
// the backup catalogue. Not part of the public interface.
#pragma once

#include <hadrel_util/file_baselines.hpp>
#include <hadrel_util/io_error.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace hadrel::util::baseline_internal {

inline constexpr std::string_view kMsgIdentity = "FILE_BASELINE_IDENTITY: 原件记录与会话/目标不匹配。";
inline constexpr std::string_view kMsgCorrupt = "FILE_BASELINE_CORRUPT: 原件副本缺失或损坏，未继续修改。";
inline constexpr std::string_view kMsgIncompletePlain =
    "FILE_BASELINE_INCOMPLETE: 上次原件备份已写盘，但记录未完成；已停止覆盖。请由维护人员核对受管 original.bin "
    "后恢复记录或清理该条目，勿删除当前文件。";
inline constexpr std::string_view kMsgIncompleteJail = "FILE_BASELINE_INCOMPLETE: 原件副本写盘但记录未完成，已停止覆盖。";
inline constexpr std::string_view kMsgTooLarge = "FILE_BASELINE_LIMIT: 文件超过本次保护大小上限；请另存新文件。";
inline constexpr std::string_view kMsgGrew = "FILE_BASELINE_LIMIT: 读取中文件增长超过大小上限。";
inline constexpr std::string_view kMsgBudgetBefore =
    "FILE_BASELINE_LIMIT: 本会话原件保护已达 512 MiB；请另存新文件或显式清理不再需要的基线。";
inline constexpr std::string_view kMsgBudgetAfter =
    "FILE_BASELINE_LIMIT: 本会话原件保护已达 512 MiB；请另存新文件或显式 forget 不再需要的基线。";
inline constexpr std::string_view kMsgBudgetJail = "FILE_BASELINE_LIMIT: 本会话原件保护已达 512 MiB；请另存新文件或显式 forget。";
inline constexpr std::string_view kMsgVersionConflict =
    "FILE_VERSION_CONFLICT: 文件已变化，本次未写入；请重新 prepare 并根据新原文修改。";
inline constexpr std::string_view kMsgRestoreCopyCorrupt = "FILE_BASELINE_CORRUPT: 恢复副本校验失败，未改动目标。";

BaselineError make_error(std::string_view message);
// "FILE_BASELINE_ERROR: <text>"
BaselineError baseline_io_error(std::string_view text);
BaselineError baseline_io_error(const IoError& error);
BaselineError baseline_io_error(const std::error_code& ec);

// Reads a whole file without following a final symbolic link; more than
// `limit` bytes fail with invalid-data.
IoResult<std::string> read_file_nofollow(const std::filesystem::path& path, std::uint64_t limit);
// Writes all bytes, retrying interrupted and short writes.
IoResult<void> write_all_fd(int fd, std::string_view bytes);
// Path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace hadrel::util::baseline_internal
