#include <hadrel_llm/event_json.hpp>

#include <string>

#include <gtest/gtest.h>

namespace hadrel::llm {
namespace event_json_test {

// The fast path must build exactly what nlohmann builds, down to number kinds.
TEST(EventJson, BuildsWhatNlohmannBuilds) {
  for (const std::string text : {
           R"({"choices":[{"index":0,"delta":{"content":"héllo \"x\"\n\u00e9\ud83d\ude00"},"finish_reason":null}]})",
           R"({"a":1,"b":-2,"c":18446744073709551615,"d":1.5,"e":-0.0,"f":1e3,"g":true,"h":null,"i":[],"j":{}})",
           R"({"dup":1,"dup":2})",
           R"({"zero":-0,"model":"m-2024-08-06"})",
           R"(  [1, "two", {"three": 3}]  )",
           R"("just text")",
           R"(123456789012345678901234567890)",
       }) {
    const auto fast = parse_event_json(text);
    const auto slow = nlohmann::json::parse(text);
    EXPECT_EQ(fast, slow) << text;
    EXPECT_EQ(fast.dump(), slow.dump()) << text;
    if (fast.is_object()) {
      for (const auto& [key, value] : slow.items()) EXPECT_EQ(fast.at(key).type(), value.type()) << text << " " << key;
    }
  }
}

TEST(EventJson, RefusesWhatNlohmannRefusesWithItsError) {
  for (const std::string text : {"", "{", R"({"a":1} x)", "{\"a\":\"\x01\"}", "{\"a\":\"\xff\"}", "[1,]", "nul"}) {
    std::string fast_error;
    std::string slow_error;
    try {
      const auto parsed = parse_event_json(text);
      ADD_FAILURE() << "accepted: " << parsed.dump();
    } catch (const nlohmann::json::exception& e) {
      fast_error = e.what();
    }
    try {
      const auto parsed = nlohmann::json::parse(text);
      ADD_FAILURE() << "nlohmann accepted: " << parsed.dump();
    } catch (const nlohmann::json::exception& e) {
      slow_error = e.what();
    }
    EXPECT_FALSE(fast_error.empty()) << text;
    EXPECT_EQ(fast_error, slow_error) << text;
    EXPECT_TRUE(parse_event_json_or_discarded(text).is_discarded()) << text;
  }
}

}  // namespace event_json_test
}  // namespace hadrel::llm
