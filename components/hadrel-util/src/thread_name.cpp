#include <hadrel_util/thread_name.hpp>

#include <optional>

#include <pthread.h>
#include <unistd.h>

namespace hadrel::util {
namespace thread_name_internal {

thread_local std::optional<std::string> stored_name;

}  // namespace thread_name_internal

void set_current_thread_name(std::string name) {
  // The kernel keeps 15 bytes and a terminator; an embedded NUL ends it earlier.
  const std::string os_name = name.substr(0, 15);
  (void)::pthread_setname_np(::pthread_self(), os_name.c_str());
  thread_name_internal::stored_name = std::move(name);
}

std::string current_thread_name() {
  if (thread_name_internal::stored_name) return *thread_name_internal::stored_name;
  return ::gettid() == ::getpid() ? "main" : "unnamed";
}

}  // namespace hadrel::util
