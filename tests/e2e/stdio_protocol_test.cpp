// The stdio JSON-RPC wire as the desktop shell sees it, byte for byte.
#include <thread>

#include "core_fixture.hpp"

namespace tolvane::e2e {
namespace {

class StdioProtocol : public CoreTest {
 protected:
  void SetUp() override { start(); }
};

TEST_F(StdioProtocol, AnnouncesReadyFirst) {
  EXPECT_EQ(ready_["method"], "event.ready");
  EXPECT_EQ(ready_["params"]["protocolVersion"], 1);
  EXPECT_EQ(ready_["params"]["version"], "0.2.17");
  EXPECT_EQ(ready_["params"]["pid"], core_->pid());
}

TEST_F(StdioProtocol, DiscoverListsTheMethodTable) {
  EXPECT_EQ(roundtrip(R"({"jsonrpc":"2.0","id":1,"method":"rpc.discover","params":[1,2]})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"implementation":"tolvane-core","methods":["rpc.discover","health",)"
            R"("agent.run","run.get","run.events","agent.pause","agent.resume","agent.stop","approval.resolve",)"
            R"("question.answer","credentials.hydrate","command.invoke","session.list","session.get","session.create",)"
            R"("session.update","session.delete","session.messages","conversation.send","conversation.stop",)"
            R"("system.shutdown"],"protocolVersion":1}})");
}

TEST_F(StdioProtocol, HealthDescribesTheBackend) {
  const auto health = call(R"({"jsonrpc":"2.0","id":"h","method":"health"})");
  ASSERT_TRUE(health.contains("result")) << health;
  const auto& r = health["result"];
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["status"], "ok");
  EXPECT_EQ(r["backend"], "tolvane-production");
  EXPECT_EQ(r["version"], "0.2.17");
  EXPECT_EQ(r["protocolVersion"], 1);
  EXPECT_EQ(r["runIds"], nlohmann::json::array());
  EXPECT_TRUE(r["runId"].is_null());
  EXPECT_EQ(r["maxConcurrentRuns"], 10);
  EXPECT_TRUE(r["uptimeMs"].is_number_integer());
  EXPECT_FALSE(r.contains("hostProfile"));
}

TEST_F(StdioProtocol, BadFramesAreAnsweredWithTheirCodesAndServingGoesOn) {
  struct Case {
    std::string frame;
    std::string answer;
  };
  const Case cases[] = {
      {"\xff\xfe", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"stdio request frame must be valid UTF-8"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"health"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"JSON-RPC request id must be a string or number"}})"},
      {R"({"jsonrpc":"1.0","id":2,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"jsonrpc must be 2.0"}})"},
      {R"({"jsonrpc":"2.0","id":"x","method":"Health"})",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"method not found: Health"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"session.list"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":)"},
      {R"({"jsonrpc":"2.0","id":4,"method":"agent.run","params":{"goal":" \t "}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"goal must not be empty"}})"},
  };
  for (const auto& c : cases) {
    const auto line = roundtrip(c.frame);
    EXPECT_EQ(line.substr(0, c.answer.size()), c.answer) << c.frame;
  }
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":9,"method":"health"})")["result"]["ok"], true);
}

TEST_F(StdioProtocol, DecodeErrorsNameTheProblemAndItsPlace) {
  const auto missing_method = call(R"({"jsonrpc":"2.0","id":7})");
  EXPECT_EQ(missing_method["id"], 7);
  EXPECT_EQ(missing_method["error"]["code"], -32700);
  EXPECT_NE(missing_method["error"]["message"].get<std::string>().find("missing field `method` at line 1 column"),
            std::string::npos);

  const auto missing_id = call(R"({"jsonrpc":"2.0","method":"health"})");
  EXPECT_TRUE(missing_id["id"].is_null());
  EXPECT_NE(missing_id["error"]["message"].get<std::string>().find("missing field `id`"), std::string::npos);

  const auto too_big = call(R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"health"})");
  EXPECT_TRUE(too_big["id"].is_null());
  EXPECT_NE(too_big["error"]["message"].get<std::string>().find("request id exceeds i64"), std::string::npos);

  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":9223372036854775807,"method":"health"})")["id"], 9223372036854775807LL);
  EXPECT_EQ(call(R"(["2.0","health",null,3])")["id"], 3);
}

TEST_F(StdioProtocol, BlankFramesProduceNothing) {
  ASSERT_TRUE(core_->write("\n   \n\t\r\n"));
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":1,"method":"health"})")["id"], 1);
}

TEST_F(StdioProtocol, FrameSizeLimitIsExact) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"health","params":")";
  const std::string tail = R"("})";
  const std::size_t limit = 4194304;
  const std::string at_limit = head + std::string(limit - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(at_limit.size(), limit);
  EXPECT_EQ(call(at_limit)["result"]["ok"], true);
  const std::string over = head + std::string(limit + 1 - head.size() - tail.size(), 'a') + tail;
  EXPECT_EQ(roundtrip(over),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"stdio request frame exceeds 4194304 bytes"}})");
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":2,"method":"health"})")["id"], 2);
}

TEST_F(StdioProtocol, MethodsOfSubsystemsNotInThisBuildAnswerACodedError) {
  const auto answer =
      call(R"({"jsonrpc":"2.0","id":1,"method":"conversation.stop","params":{"operationId":"op-1"}})");
  EXPECT_EQ(answer["error"]["code"], -32603);
  EXPECT_EQ(answer["error"]["data"]["code"], "NOT_AVAILABLE_IN_BUILD");
  EXPECT_NE(answer["error"]["message"].get<std::string>().find("not available in this build"), std::string::npos);
}

TEST_F(StdioProtocol, ShutdownAnswersThenExitsInOrder) {
  EXPECT_EQ(roundtrip(R"({"jsonrpc":"2.0","id":5,"method":"system.shutdown"})"),
            R"({"jsonrpc":"2.0","id":5,"result":{"status":"shutting_down"}})");
  EXPECT_EQ(core_->wait_exit(), 0);
  const auto err = core_->stderr_text();
  const auto first = err.find("hadrel_stdio event=exit reason=controlShutdown io_kind=None");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find("hadrel_stdio event=exit reason=controlShutdown io_kind=None", first + 1), std::string::npos);
}

TEST_F(StdioProtocol, EndOfInputEndsServingWithStatusZero) {
  core_->close_stdin();
  EXPECT_EQ(core_->wait_exit(), 0);
  EXPECT_NE(core_->stderr_text().find("hadrel_stdio event=exit reason=eof io_kind=None"), std::string::npos);
}

TEST(StdioHostToken, FirstRequestMustCarryTheTokenThenNoneNeedsIt) {
  testing::TempDir dir;
  auto env = core_env(dir.path());
  env["HADREL_STDIO_TOKEN"] = "  s3cret \n";
  auto core = start_core(env);
  ASSERT_TRUE(core->read_line().has_value());
  auto answer = [&](const std::string& frame) {
    core->write_line(frame);
    return nlohmann::json::parse(core->read_line().value_or("null"));
  };
  const auto refused = answer(R"({"jsonrpc":"2.0","id":1,"method":"health"})");
  EXPECT_EQ(refused["error"]["code"], -32001);
  EXPECT_EQ(refused["error"]["data"], nlohmann::json({{"code", "stdio-token-required"}}));
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":2,"method":"health","params":{"hostToken":"s3cre"}})")["error"]["code"],
            -32001);
  EXPECT_TRUE(answer(R"({"jsonrpc":"2.0","id":3,"method":"health","params":{"hostToken":"s3cret"}})").contains("result"));
  EXPECT_TRUE(answer(R"({"jsonrpc":"2.0","id":4,"method":"health"})").contains("result"));
  core->close_stdin();
  EXPECT_EQ(core->wait_exit(), 0);
  EXPECT_EQ(core->stderr_text().find("s3cret"), std::string::npos);  // the token never reaches a diagnostic
}

TEST(StdioHostToken, RequiredButMissingRefusesToStart) {
  testing::TempDir dir;
  auto env = core_env(dir.path());
  env["HADREL_REQUIRE_HOST_TOKEN"] = " On ";
  auto core = start_core(env);
  EXPECT_EQ(core->wait_exit(), 2);
  EXPECT_NE(core->stderr_text().find(
                "[tolvane-core] HADREL_REQUIRE_HOST_TOKEN is set but HADREL_STDIO_TOKEN is empty; refusing to start"),
            std::string::npos);
}

}  // namespace
}  // namespace tolvane::e2e

namespace tolvane::e2e {
namespace {

TEST(StdioStalledReader, AReaderThatStopsReadingCannotBlockTheCoreForever) {
  testing::TempDir dir;
  auto core = start_core(core_env(dir.path()));
  ASSERT_TRUE(core->read_line().has_value());
  // Far more answers than the pipe holds, and nobody reads them.
  std::string frames;
  for (int i = 0; i < 20000; ++i) frames += R"({"jsonrpc":"2.0","id":1,"method":"health"})" "\n";
  std::thread feeder([&] { core->write(frames); });
  const auto status = core->wait_exit(std::chrono::seconds(30));
  feeder.join();  // its write fails once the core is gone
  EXPECT_EQ(status, 1);
  const auto err = core->stderr_text();
  EXPECT_NE(err.find("reason=writerTimeout io_kind=TimedOut"), std::string::npos) << err;
  // Either a response write failed first ("stdio output failed"), or the loop's
  // own -32002 answer to the burst did ("stdio writer stalled").
  EXPECT_TRUE(err.find("[tolvane-core] stdio output failed") != std::string::npos ||
              err.find("[tolvane-core] stdio writer stalled") != std::string::npos)
      << err;
}

}  // namespace
}  // namespace tolvane::e2e
