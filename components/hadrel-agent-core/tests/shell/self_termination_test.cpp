#include <hadrel_agent_core/shell/self_termination.hpp>

#include <gtest/gtest.h>

namespace hadrel::agent_core {
namespace {

TEST(SelfTerminationGuard, RefusesTaskkillOfOwnImage) {
  struct Case {
    std::string_view command;
    bool refused;
  };
  const Case cases[] = {
      {"taskkill /im tolvane-core.exe /f", true},
      {"taskkill /F /IM Tolvane-Core", true},
      {"taskkill /im:tolvane-core.exe", true},
      {"taskkill /IM=TOLVANE-CORE.EXE", true},
      {R"(taskkill /im "tolvane-core.exe")", true},
      {R"(C:\Windows\System32\taskkill.exe /im tolvane-core.exe)", true},
      {"taskkill /im: tolvane-core", true},
      {"taskkill /im notepad.exe", false},
      {"taskkill /pid 1234 /f", false},
      {"taskkill /im /f tolvane-core", false},
      {"taskkill /im", false},
      {"echo taskkill /im tolvane-core.exe", false},
      {"cmd /c taskkill /im tolvane-core.exe", false},
      {"", false},
      {"taskkill\u3000/im\u00A0tolvane-core", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guard_self_termination(c.command, "tolvane-core").has_value(), c.refused) << c.command;
  }
  EXPECT_EQ(*guard_self_termination("taskkill /im tolvane-core", "tolvane-core"), kSelfTerminationRefusal);
}

TEST(SelfTerminationGuard, QuotedNameWithSpaceStaysOneWord) {
  EXPECT_TRUE(guard_self_termination(R"(taskkill /im "my core.exe")", "my core").has_value());
  EXPECT_FALSE(guard_self_termination(R"(taskkill /im my core.exe)", "my core").has_value());
}

TEST(SelfTerminationGuard, UnknownOwnImageLetsEverythingRun) {
  EXPECT_FALSE(guard_self_termination("taskkill /im x", "  ").has_value());
}

TEST(SelfTerminationGuard, ImageNameNormalisation) {
  EXPECT_EQ(normalise_image_name(R"( "'C:\A\Tool.EXE'" )"), "tool");
  EXPECT_EQ(normalise_image_name(".exe"), ".exe");
  EXPECT_EQ(normalise_image_name("x.bat"), "x");
}

}  // namespace
}  // namespace hadrel::agent_core
