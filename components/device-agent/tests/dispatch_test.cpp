#include <device_agent/dispatch.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fake_backend.hpp"

namespace hadrel::device_agent {
namespace {

class DispatchTest : public ::testing::Test {
 protected:
  // Dispatches one frame and returns the encoded response.
  std::string dispatch(const std::string& frame, bool* shutdown = nullptr) {
    auto request = deserialize_rpc_request(frame);
    EXPECT_TRUE(request.has_value()) << request.error();
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, dispatch_stdio_rpc(std::move(*request), backend_), boost::asio::use_future);
    io.run();
    auto outcome = fut.get();
    if (shutdown) *shutdown = outcome.shutdown;
    std::string out;
    EXPECT_TRUE(encode_rpc_response(outcome.response, out));
    return out;
  }

  std::shared_ptr<testing::FakeBackend> backend_ = std::make_shared<testing::FakeBackend>();
};

TEST_F(DispatchTest, ProtocolVersionIsCheckedBeforeTheMethod) {
  for (const char* version : {"1.0", "2.0 "}) {
    EXPECT_EQ(dispatch(std::string(R"({"jsonrpc":")") + version + R"(","id":1,"method":"no.such"})"),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"jsonrpc must be 2.0"}})");
  }
}

TEST_F(DispatchTest, UnknownMethodsAreNamedAsReceived) {
  for (const char* method : {"Health", " health", "health "}) {
    EXPECT_EQ(dispatch(std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"("})"),
              std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: )") + method +
                  R"("}})");
  }
}

TEST_F(DispatchTest, EmptinessChecksAnswerTheirMessages) {
  struct Case {
    const char* frame;
    const char* message;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"agent.run","params":{"goal":" \t"}})", "goal must not be empty"},
      {R"({"jsonrpc":"2.0","id":1,"method":"run.get","params":{"runId":""}})", "runId must not be empty"},
      {R"({"jsonrpc":"2.0","id":1,"method":"session.get","params":{"sessionId":" "}})", "sessionId must not be empty"},
      {R"({"jsonrpc":"2.0","id":1,"method":"session.update","params":{"sessionId":" "}})", "sessionId must not be empty"},
      {R"({"jsonrpc":"2.0","id":1,"method":"session.delete","params":["\u3000"]})", "sessionId must not be empty"},
      {R"({"jsonrpc":"2.0","id":1,"method":"session.messages","params":{"sessionId":""}})", "sessionId must not be empty"},
      {R"({"jsonrpc":"2.0","id":1,"method":"approval.resolve","params":{"requestId":"","approved":true}})",
       "requestId must not be empty"},
      {R"({"jsonrpc":"2.0","id":1,"method":"question.answer","params":{"requestId":"q","answer":" "}})",
       "requestId and answer must not be empty"},
      {R"({"jsonrpc":"2.0","id":1,"method":"command.invoke","params":{"command":""}})", "command must not be empty"},
      {R"({"jsonrpc":"2.0","id":1,"method":"conversation.send","params":{"sessionId":"s","operationId":" ","text":""}})",
       "sessionId and operationId must not be empty"},
      {R"({"jsonrpc":"2.0","id":1,"method":"conversation.stop","params":{"operationId":""}})",
       "operationId must not be empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dispatch(c.frame),
              std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":")") + c.message + R"("}})")
        << c.frame;
  }
}

TEST_F(DispatchTest, TextsReachTheBackendUntrimmed) {
  EXPECT_EQ(dispatch(R"({"jsonrpc":"2.0","id":1,"method":"agent.run","params":{"goal":"  do it  ","context":{"a":1}}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"runId":"run-1"}})");
  EXPECT_EQ(backend_->last_goal, "  do it  ");
  EXPECT_EQ(backend_->last_context, nlohmann::json({{"a", 1}}));
}

TEST_F(DispatchTest, UndecodableParamsAreInvalidParams) {
  const auto answer = nlohmann::json::parse(dispatch(R"({"jsonrpc":"2.0","id":1,"method":"session.list"})"));
  EXPECT_EQ(answer["error"]["code"], -32602);
  EXPECT_FALSE(answer["error"].contains("data"));
}

TEST_F(DispatchTest, BackendErrorsPassThroughWithTheirData) {
  backend_->fail_with = RpcError{-32001, "max concurrent agent runs (10) reached",
                                 nlohmann::json{{"code", "HADREL_MAX_CONCURRENT_RUNS"}, {"max", 10}}};
  EXPECT_EQ(dispatch(R"({"jsonrpc":"2.0","id":"a","method":"agent.run","params":["go"]})"),
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32001,"message":"max concurrent agent runs (10) reached",)"
            R"("data":{"code":"HADREL_MAX_CONCURRENT_RUNS","max":10}}})");
}

TEST_F(DispatchTest, ResultShapes) {
  struct Case {
    const char* frame;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"run.get","params":{"runId":"nope"}})", R"({"jsonrpc":"2.0","id":1,"result":null})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"run.events","params":{}})", R"({"jsonrpc":"2.0","id":1,"result":[]})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"agent.pause","params":{}})", R"({"jsonrpc":"2.0","id":1,"result":{"status":"paused"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"agent.resume","params":[]})", R"({"jsonrpc":"2.0","id":1,"result":{"status":"running"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"agent.stop","params":{}})", R"({"jsonrpc":"2.0","id":1,"result":{"status":"stopped"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"session.delete","params":{"sessionId":"x"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"deleted":false}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"session.get","params":{"sessionId":"x"}})", R"({"jsonrpc":"2.0","id":1,"result":null})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"conversation.send","params":{"sessionId":"s","operationId":"o","text":""}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"operationId":"o","sessionId":"s"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"conversation.stop","params":{"operationId":"o"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"stopped":true}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch(c.frame), c.answer) << c.frame;
}

TEST_F(DispatchTest, ShutdownStopsTheListedRunsAndSetsTheFlag) {
  backend_->health = nlohmann::json{{"runIds", {"r-a", 7, "r-b"}}, {"runId", "r-a"}};
  bool shutdown = false;
  EXPECT_EQ(dispatch(R"({"jsonrpc":"2.0","id":1,"method":"system.shutdown","params":"anything"})", &shutdown),
            R"({"jsonrpc":"2.0","id":1,"result":{"status":"shutting_down"}})");
  EXPECT_TRUE(shutdown);
  EXPECT_EQ(backend_->stops, 2);
}

TEST_F(DispatchTest, OnlyASuccessfulShutdownSetsTheFlag) {
  bool shutdown = true;
  dispatch(R"({"jsonrpc":"2.0","id":1,"method":"health"})", &shutdown);
  EXPECT_FALSE(shutdown);
  dispatch(R"({"jsonrpc":"1.0","id":1,"method":"system.shutdown"})", &shutdown);
  EXPECT_FALSE(shutdown);
}

// What may be answered on the reading thread: only what waits for nothing,
// with the same answer the task path gives.
TEST_F(DispatchTest, AnsweredAtOnceOnlyWhenNothingIsAwaited) {
  struct Case {
    const char* frame;
    bool at_once;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"health"})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"rpc.discover"})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"no.such"})", true},
      {R"({"jsonrpc":"1.0","id":1,"method":"session.list"})", true},
      {R"({"jsonrpc":"1.0","id":1,"method":"system.shutdown"})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"session.list","params":{}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"agent.stop","params":{}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"system.shutdown"})", false},
  };
  for (const auto& c : cases) {
    auto request = deserialize_rpc_request(c.frame);
    ASSERT_TRUE(request.has_value()) << c.frame;
    auto now = dispatch_stdio_rpc_now(*request, *backend_);
    ASSERT_EQ(now.has_value(), c.at_once) << c.frame;
    if (!now) continue;
    std::string out;
    ASSERT_TRUE(encode_rpc_response(now->response, out));
    EXPECT_FALSE(now->shutdown) << c.frame;
    EXPECT_EQ(out, dispatch(c.frame)) << c.frame;
  }
}

TEST(MethodTable, ListsTheTwentyOneMethodsInOrder) {
  const auto methods = list_rpc_methods();
  ASSERT_EQ(methods.size(), 21u);
  EXPECT_EQ(methods.front(), "rpc.discover");
  EXPECT_EQ(methods[11], "command.invoke");
  EXPECT_EQ(methods.back(), "system.shutdown");
}

}  // namespace
}  // namespace hadrel::device_agent
