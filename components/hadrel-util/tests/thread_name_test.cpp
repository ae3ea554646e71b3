#include <hadrel_util/thread_name.hpp>

#include <gtest/gtest.h>

#include <thread>

#include <pthread.h>

namespace hadrel::util {
namespace {

TEST(ThreadName, DefaultsAndStoredName) {
  // gtest runs the tests on the process's main thread.
  EXPECT_EQ(current_thread_name(), "main");
  std::string before;
  std::string after;
  char os_name[32] = {};
  std::thread([&] {
    before = current_thread_name();
    set_current_thread_name("hadrel-a-rather-long-thread-name");
    after = current_thread_name();
    ::pthread_getname_np(::pthread_self(), os_name, sizeof os_name);
  }).join();
  EXPECT_EQ(before, "unnamed");
  EXPECT_EQ(after, "hadrel-a-rather-long-thread-name");
  EXPECT_STREQ(os_name, "hadrel-a-rather");
}

}  // namespace
}  // namespace hadrel::util
