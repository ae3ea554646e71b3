// The common clock unit and timestamp text of the core: signed Unix
// milliseconds and RFC 3339 in UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace hadrel::util {

// Milliseconds since the epoch from the real-time clock; 0 when the clock reads
// a time before the epoch. Allocates nothing.
std::int64_t now_unix_ms() noexcept;

// Milliseconds of a time as seconds and nanoseconds since the epoch, truncated;
// 0 before the epoch, saturated at the largest value.
std::int64_t unix_ms_from_timespec(const std::timespec& ts) noexcept;

// The current UTC time as e.g. "2024-05-01T08:30:00.250Z".
std::string now_rfc3339_millis();

// RFC 3339 text in UTC ending in "Z"; three fraction digits only when `millis`.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t, bool millis);

// The file's modification time in Unix milliseconds (links followed); 0 when
// it cannot be read or lies before the epoch.
std::int64_t file_modified_unix_ms(const std::filesystem::path& path) noexcept;

}  // namespace hadrel::util
