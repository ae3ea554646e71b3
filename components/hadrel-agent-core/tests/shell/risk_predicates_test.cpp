#include <hadrel_agent_core/shell/risk_predicates.hpp>

#include <gtest/gtest.h>

namespace hadrel::agent_core {
namespace {

TEST(RiskPredicates, ProgramNameOf) {
  struct Case {
    std::string_view piece;
    std::string_view name;
  };
  const Case cases[] = {
      {"  /usr/bin/python3 x.py", "python3"}, {R"("C:\Tools\curl.exe" -s x)", "curl"},
      {"'my tool' arg", "my tool"},          {"'unclosed word", "unclosed"},
      {"run.CMD", "run.CMD"},                {"setup.bat.exe", "setup.bat"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(program_name_of(c.piece), c.name) << c.piece;
}

TEST(RiskPredicates, FetchOrInterpreterStage) {
  struct Case {
    std::string_view text;
    bool expected;
  };
  const Case cases[] = {
      {"curl -s x", true},        {"/usr/bin/python3 script.py", true}, {"  openssl s_client", true},
      {"CURL x", false},          {"CURL x; curl y", true},             {"echo done | sh", true},
      {"echo hi | shx", true},    {"wget", true},                        {"ls -la", false},
      {"nodejs app.js", false},   {"base64 -d", true},                   {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_fetch_or_interpreter_stage(c.text), c.expected) << c.text;
}

TEST(RiskPredicates, OutputLimitingFilter) {
  struct Case {
    std::string_view text;
    bool expected;
  };
  const Case cases[] = {
      {"wc", true},          {"wc -l", true},     {"wc -c extra", true}, {"wc -m", false},
      {"head", true},        {"head -20", true},  {"tail -n 50", true},  {"head -n 5 extra", true},
      {"tail -f", false},    {"head file.txt", false}, {"head -", false}, {"tail -n x", false},
      {"sort", false},       {"", false},         {"   ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_output_limiting_filter(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace hadrel::agent_core
