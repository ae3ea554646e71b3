// Names of the core's threads, as the log lines show them.
#pragma once

#include <string>

namespace hadrel::util {

// Remembers `name` for the calling thread and gives the operating system its
// first 15 bytes (the kernel's limit).
void set_current_thread_name(std::string name);

// The name set on this thread; else "main" on the process's main thread and
// "unnamed" on any other.
std::string current_thread_name();

}  // namespace hadrel::util
