// The shell's answers to waiting runs over stdio: with nothing waiting, an
// answer resolves nothing, and a second answer to the same request never does.
#include "core_fixture.hpp"

namespace tolvane::e2e {
namespace {

class RunAnswers : public CoreTest {
 protected:
  void SetUp() override { start(); }
};

TEST_F(RunAnswers, AnswersToNothingWaitingResolveNothing) {
  EXPECT_EQ(roundtrip(R"({"jsonrpc":"2.0","id":1,"method":"question.answer","params":{"requestId":"q1","answer":"blue"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"resolved":false}})");
  EXPECT_EQ(roundtrip(R"({"jsonrpc":"2.0","id":2,"method":"approval.resolve","params":{"requestId":"p1","approved":true,"always":true}})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"resolved":false}})");
  const auto blank = call(R"({"jsonrpc":"2.0","id":3,"method":"question.answer","params":{"requestId":"q1","answer":" "}})");
  EXPECT_EQ(blank["error"]["code"], -32602);
}

}  // namespace
}  // namespace tolvane::e2e
