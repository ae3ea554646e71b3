#include <hadrel_db/scheduled_task_fingerprint.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::db {
namespace scheduled_task_fingerprint_test {

// Views of literals and of the case tables, which outlive every use.
struct FingerprintInput {
  std::string_view name = "Daily digest";
  std::string_view prompt = "Summarise my inbox";
  std::string_view kind = "cron";
  std::string_view config = R"({"time":"08:00","minute":5})";
  std::optional<std::string_view> work_dir;
  std::string_view mode = "execute";
  std::optional<std::string_view> model_tier;
  std::optional<std::string_view> run_hints;
  std::optional<std::string_view> target_session;
};

std::string fingerprint_of(const FingerprintInput& in) {
  return scheduled_task_fingerprint(in.name, in.prompt, in.kind, in.config, in.work_dir, in.mode,
                                    in.model_tier, in.run_hints, in.target_session);
}

std::string text_of(const FingerprintInput& in) {
  return scheduled_task_fingerprint_text(in.name, in.prompt, in.kind, in.config, in.work_dir, in.mode,
                                         in.model_tier, in.run_hints, in.target_session);
}

TEST(ScheduledTaskFingerprint, DigestedTextOfPlainTask) {
  FingerprintInput in;
  in.mode = "";
  EXPECT_EQ(text_of(in),
            "v2\n"
            "name:\"Daily digest\"\n"
            "prompt:\"Summarise my inbox\"\n"
            "kind:\"cron\"\n"
            "config:{\"minute\":5,\"time\":\"08:00\"}\n"
            "workDir:null\n"
            "mode:\"execute\"\n"
            "modelTier:null\n"
            "runHints:null\n"
            "targetSession:null");
}

TEST(ScheduledTaskFingerprint, ResultIsSha256OfTextAsLowerHex) {
  const FingerprintInput in;
  const std::string fp = fingerprint_of(in);
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The empty definition's value, computed independently of this code.
  FingerprintInput empty{"", "", "", "", std::nullopt, "", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(text_of(empty),
            "v2\nname:\"\"\nprompt:\"\"\nkind:\"\"\nconfig:\"\"\nworkDir:null\nmode:\"execute\"\n"
            "modelTier:null\nrunHints:null\ntargetSession:null");
  EXPECT_EQ(fingerprint_of(empty), "b7804d2fe084720dd44648e2015b8080a640d3230b028d218f1fd24a6263ec76");
}

struct SameCase {
  const char* label;
  void (*change)(FingerprintInput&);
};

TEST(ScheduledTaskFingerprint, NormalisedDifferencesGiveSameFingerprint) {
  const SameCase cases[] = {
      {"name blanks", [](FingerprintInput& in) { in.name = "  Daily digest\t\n"; }},
      {"name unicode blanks", [](FingerprintInput& in) { in.name = "\u3000Daily digest\u00a0"; }},
      {"config member order", [](FingerprintInput& in) { in.config = R"({"minute":5,"time":"08:00"})"; }},
      {"config white space",
       [](FingerprintInput& in) { in.config = " {\n  \"time\" : \"08:00\" ,\n \"minute\" : 5 }\n"; }},
      {"config null member", [](FingerprintInput& in) { in.config = R"({"time":"08:00","x":null,"minute":5})"; }},
      {"config duplicate name, last wins",
       [](FingerprintInput& in) { in.config = R"({"time":"09:00","minute":5,"time":"08:00"})"; }},
      {"mode empty", [](FingerprintInput& in) { in.mode = ""; }},
      {"mode blanks", [](FingerprintInput& in) { in.mode = "   "; }},
      {"work dir empty", [](FingerprintInput& in) { in.work_dir = ""; }},
      {"work dir blanks", [](FingerprintInput& in) { in.work_dir = "  \t"; }},
      {"model tier blank", [](FingerprintInput& in) { in.model_tier = " "; }},
      {"target blank", [](FingerprintInput& in) { in.target_session = ""; }},
      {"run hints blank", [](FingerprintInput& in) { in.run_hints = "  "; }},
  };
  const std::string base = fingerprint_of(FingerprintInput{});
  for (const auto& c : cases) {
    FingerprintInput in;
    c.change(in);
    EXPECT_EQ(fingerprint_of(in), base) << c.label << "\n" << text_of(in);
  }
}

TEST(ScheduledTaskFingerprint, WorkDirTrailingSeparators) {
  const struct {
    std::string input;
    std::string line;
  } cases[] = {
      {"/home/me/projects", "workDir:\"/home/me/projects\""},
      {"/home/me/projects/", "workDir:\"/home/me/projects\""},
      {"/home/me/projects///", "workDir:\"/home/me/projects\""},
      {"  /home/me/projects/ ", "workDir:\"/home/me/projects\""},
      {"/", "workDir:\"/\""},
      {"//", "workDir:\"/\""},
      {" / ", "workDir:\"/\""},
  };
  for (const auto& c : cases) {
    FingerprintInput in;
    in.work_dir = c.input;
    EXPECT_NE(text_of(in).find(fmt::format("\n{}\n", c.line)), std::string::npos) << c.input;
  }
}

TEST(ScheduledTaskFingerprint, MeaningfulDifferencesChangeFingerprint) {
  const SameCase cases[] = {
      {"name letter case", [](FingerprintInput& in) { in.name = "daily digest"; }},
      {"config value", [](FingerprintInput& in) { in.config = R"({"time":"08:00","minute":6})"; }},
      {"mode", [](FingerprintInput& in) { in.mode = "plan"; }},
      {"run hints empty object", [](FingerprintInput& in) { in.run_hints = "{}"; }},
      {"work dir", [](FingerprintInput& in) { in.work_dir = "/tmp"; }},
      {"model tier", [](FingerprintInput& in) { in.model_tier = "fast"; }},
      {"target session", [](FingerprintInput& in) { in.target_session = "s1"; }},
  };
  const std::string base = fingerprint_of(FingerprintInput{});
  for (const auto& c : cases) {
    FingerprintInput in;
    c.change(in);
    EXPECT_NE(fingerprint_of(in), base) << c.label;
  }
}

TEST(ScheduledTaskFingerprint, NullArrayElementStaysInPlace) {
  FingerprintInput a;
  a.config = R"({"days":[1,2]})";
  FingerprintInput b;
  b.config = R"({"days":[1,null,2]})";
  EXPECT_NE(fingerprint_of(a), fingerprint_of(b));
  EXPECT_NE(text_of(b).find("\nconfig:{\"days\":[1,null,2]}\n"), std::string::npos);
}

TEST(ScheduledTaskFingerprint, CanonicalJsonLines) {
  const struct {
    std::string config;
    std::string line;
  } cases[] = {
      {"every morning at eight ", "config:\"every morning at eight\""},
      {"{\"a\":1", "config:\"{\\\"a\\\":1\""},          // not JSON: literal of the trimmed text
      {"{\"a\":1} x", "config:\"{\\\"a\\\":1} x\""},    // trailing content is not allowed
      {"{\"b\":{\"z\":null,\"y\":[true,false]},\"a\":\"\\u00e9\"}",
       "config:{\"a\":\"\xc3\xa9\",\"b\":{\"y\":[true,false]}}"},
      {R"({"ab":1,"a":2,"b":3})", R"(config:{"a":2,"ab":1,"b":3})"},
      {"18446744073709551615", "config:18446744073709551615"},
      {"-9223372036854775808", "config:-9223372036854775808"},
      {"[1.5,2.0]", "config:[1.5,2.0]"},
      {"\"tab\\there\"", "config:\"tab\\there\""},
      {"\"\\u0001\"", "config:\"\\u0001\""},
  };
  for (const auto& c : cases) {
    FingerprintInput in;
    in.config = c.config;
    EXPECT_NE(text_of(in).find(fmt::format("\n{}\n", c.line)), std::string::npos)
        << c.config << "\n" << text_of(in);
  }
}

TEST(ScheduledTaskFingerprint, RunHintsEmptyObjectLine) {
  FingerprintInput in;
  in.run_hints = " {} ";
  EXPECT_NE(text_of(in).find("\nrunHints:{}\n"), std::string::npos);
}

TEST(ScheduledTaskFingerprint, LineFeedInNameCannotForgeALine) {
  FingerprintInput in;
  in.name = "a\nprompt:\"x\"";
  const std::string text = text_of(in);
  EXPECT_NE(text.find("\nname:\"a\\nprompt:\\\"x\\\"\"\n"), std::string::npos) << text;
  FingerprintInput other;
  other.name = "a";
  other.prompt = "x";
  EXPECT_NE(fingerprint_of(in), fingerprint_of(other));
}

}  // namespace scheduled_task_fingerprint_test
}  // namespace hadrel::db
