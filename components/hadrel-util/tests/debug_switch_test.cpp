#include <hadrel_util/debug_switch.hpp>

#include <gtest/gtest.h>

namespace hadrel::util {
namespace {

TEST(DebugSwitch, ValueTable) {
  struct Case { std::optional<std::string_view> value; bool enabled; };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"   ", false},
      {"0", false},
      {"False", false},
      {" FALSE ", false},
      {"\xe3\x80\x80" "false\t", false},  // Unicode white space is trimmed too
      {"\xff", false},                    // not valid UTF-8
      {"1", true},
      {"yes", true},
      {"00", true},
      {" true ", true},
      {"FALSEY", true},
      {"0 ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_value_enabled(c.value), c.enabled) << (c.value ? *c.value : "<unset>");
  }
}

TEST(DebugSwitch, IsEvaluatedOncePerProcess) {
  const bool first = debug_enabled();
  ::setenv("HADREL_DEBUG", first ? "0" : "1", 1);
  EXPECT_EQ(debug_enabled(), first);
  ::unsetenv("HADREL_DEBUG");
}

}  // namespace
}  // namespace hadrel::util
