#include <gtest/gtest.h>

#include <cstdlib>

#include <hadrel_llm/sse_decoder.hpp>

namespace hadrel::llm {
namespace {

std::vector<SseEvent> decode_all(std::string_view body, std::size_t chunk) {
  SseByteBudget budget;
  SsePendingBytes pending;
  SseDecoder decoder;
  std::vector<SseEvent> out;
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    EXPECT_TRUE(sse_budget_push(budget, pending, body.substr(i, chunk)));
    for (auto& e : sse_decode(pending, decoder, false)) out.push_back(std::move(e));
    EXPECT_EQ(pending.find('\n'), std::string::npos);
  }
  for (auto& e : sse_decode(pending, decoder, true)) out.push_back(std::move(e));
  return out;
}

struct DecodeCase {
  std::string body;
  std::vector<SseEvent> expected;
};

TEST(SseDecode, FramesLinesAndFields) {
  const std::vector<DecodeCase> cases = {
      {"data: a\n\n", {{std::nullopt, "a"}}},
      {"data: a\r\ndata: b\r\n\r\n", {{std::nullopt, "a\nb"}}},
      {"event: done\ndata:x\n\n", {{"done", "x"}}},
      {"data:  x\n\n", {{std::nullopt, " x"}}},
      {"event: ping\n\n", {}},
      {": comment\nid: 7\ndata: a\nretry: 5\n\n", {{std::nullopt, "a"}}},
      {"data: tail", {{std::nullopt, "tail"}}},
      {"data: x   \n\n", {{std::nullopt, "x"}}},
      {"DATA: x\ndata x\n\n", {}},
      {"event: a\nevent: b\ndata: 1\n\ndata: 2\n\n", {{"b", "1"}, {std::nullopt, "2"}}},
      {"data: \xff\n\n", {{std::nullopt, "\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_all(c.body, c.body.size() + 1), c.expected) << c.body;
    EXPECT_EQ(decode_all(c.body, 1), c.expected) << "byte by byte: " << c.body;
  }
}

TEST(SseBudget, LineFrameAndTotalLimits) {
  SseByteBudget budget;
  budget.max_line_bytes = 100;
  budget.max_frame_bytes = 1000;
  SsePendingBytes pending;
  std::string line100(100, 'a');
  line100.back() = '\n';
  EXPECT_TRUE(sse_budget_push(budget, pending, line100));
  std::string line101(101, 'a');
  line101.back() = '\n';
  auto refused = sse_budget_push(budget, pending, line101);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "LLM_STREAM_RESOURCE_LIMIT: SSE byte budget exceeded");
  EXPECT_FALSE(refused.error().details.has_value());

  SseByteBudget frame_budget;
  frame_budget.max_line_bytes = 100;
  frame_budget.max_frame_bytes = 30;
  SsePendingBytes p2;
  EXPECT_TRUE(sse_budget_push(frame_budget, p2, "data: 0123456789\n"));
  EXPECT_FALSE(sse_budget_push(frame_budget, p2, "data: 0123456789\n"));

  SseByteBudget total_budget;
  total_budget.max_total_bytes = 25;
  SsePendingBytes p3;
  SseDecoder decoder;
  EXPECT_TRUE(sse_budget_push(total_budget, p3, "data: a\n\n"));
  sse_decode(p3, decoder, false);
  EXPECT_TRUE(sse_budget_push(total_budget, p3, "data: b\n\n"));
  sse_decode(p3, decoder, false);
  EXPECT_FALSE(sse_budget_push(total_budget, p3, "data: c\n\n"));
  EXPECT_TRUE(sse_budget_push(total_budget, p3, ""));
}

TEST(SseBudget, BlankLinesResetTheFrame) {
  SseByteBudget budget;
  budget.max_line_bytes = 20;
  budget.max_frame_bytes = 20;
  SsePendingBytes pending;
  SseDecoder decoder;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(sse_budget_push(budget, pending, "data: 12345\r\n\r\n"));
    sse_decode(pending, decoder, false);
  }
}

// The budget against a byte-at-a-time model of the same rules, on chunks of
// random bytes, line feeds and carriage returns under small limits.
TEST(SseBudget, AgreesWithTheByteByByteRules) {
  struct Model {
    std::uint64_t line = 0, frame = 0;
    bool after = false;
    bool push(std::string_view chunk, std::uint64_t max_line, std::uint64_t max_frame) {
      Model next = *this;
      for (const char c : chunk) {
        ++next.line;
        ++next.frame;
        if (next.line > max_line || next.frame > max_frame) return false;
        if (c == '\r') continue;
        if (c == '\n') {
          next.line = 0;
          if (!next.after) next.frame = 0;
          next.after = false;
        } else {
          next.after = true;
        }
      }
      *this = next;
      return true;
    }
  };
  std::uint32_t seed = 12345;
  const auto next_random = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 200; ++round) {
    SseByteBudget budget;
    budget.max_line_bytes = 4 + next_random() % 12;
    budget.max_frame_bytes = 8 + next_random() % 24;
    Model model;
    SsePendingBytes pending;
    for (int step = 0; step < 20; ++step) {
      std::string chunk;
      for (std::uint32_t n = 1 + next_random() % 8; n > 0; --n) {
        const std::uint32_t pick = next_random() % 6;
        chunk.push_back(pick == 0 ? '\n' : pick == 1 ? '\r' : 'x');
      }
      const bool expected = model.push(chunk, budget.max_line_bytes, budget.max_frame_bytes);
      ASSERT_EQ(sse_budget_push(budget, pending, chunk).has_value(), expected) << round << "/" << step;
      ASSERT_EQ(budget.line_bytes, model.line);
      ASSERT_EQ(budget.frame_bytes, model.frame);
      ASSERT_EQ(budget.after_content, model.after);
      pending.clear();
    }
  }
}

TEST(SseLimits, FromEnvironmentClampedToMaxima) {
  struct Case {
    const char* value;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"100", 100}, {"20000000", 16777216}, {"0", 4194304}, {" 100", 4194304}, {"-1", 4194304}, {"+200", 200}};
  for (const auto& c : cases) {
    setenv(kSseMaxLineBytesEnv, c.value, 1);
    EXPECT_EQ(sse_limits_from_env().max_line_bytes, c.expected) << c.value;
  }
  unsetenv(kSseMaxLineBytesEnv);
  const SseByteBudget defaults = sse_limits_from_env();
  EXPECT_EQ(defaults.max_line_bytes, 4194304u);
  EXPECT_EQ(defaults.max_frame_bytes, 8388608u);
  EXPECT_EQ(defaults.max_total_bytes, 67108864u);
}

}  // namespace
}  // namespace hadrel::llm
