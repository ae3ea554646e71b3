#include <hadrel_core/memory/llm_diagnostics.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <hadrel_core/memory/personal_data_redaction.hpp>
#include <hadrel_util/digest.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/runtime.hpp>

namespace hadrel::core::memory {
namespace memory_llm_diagnostics_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Numbers the e-mail addresses it knows, the same address keeping its number.
class NumberingRedaction final : public PersonalDataRedaction {
 public:
  std::string redact(std::string_view text) override {
    std::string out(text);
    for (const std::string address : {"alice@example.com", "bob@example.com"}) {
      for (auto at = out.find(address); at != std::string::npos; at = out.find(address)) {
        auto [it, added] = numbers_.emplace(address, numbers_.size() + 1);
        out.replace(at, address.size(), "[EMAIL_" + std::to_string(it->second) + "]");
      }
    }
    return out;
  }

 private:
  std::map<std::string, std::size_t> numbers_;
};

class MemoryLlmDiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    root_ = fs::path(base ? base : fs::temp_directory_path().string()) /
            ("memdiag-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    dir_ = root_ / "diagnostics";
  }
  void TearDown() override {
    install_personal_data_redaction({});
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static MemoryLlmHttpAttempt attempt(std::uint32_t number, std::optional<std::string> body) {
    MemoryLlmHttpAttempt a;
    a.http_attempt = number;
    a.phase = "assistant_json_invalid";
    a.started_at_ms = 1700000000000 + number;
    a.response_body = std::move(body);
    if (a.response_body) a.response_bytes = a.response_body->size();
    a.http_status = 200;
    a.input_tokens = 10;
    return a;
  }
  MemoryLlmDiagnosticsRecord record(std::vector<MemoryLlmHttpAttempt> attempts) {
    MemoryLlmDiagnosticsRecord r;
    r.directory = dir_;
    r.requested_model = "model-x";
    r.request_text = R"({"messages":[{"content":"mail alice@example.com"}]})";
    r.request_bytes = r.request_text->size();
    r.job_id = "job-1";
    r.schema_digest = "abc";
    r.parse_round = 2;
    r.attempts_in_round = static_cast<std::uint32_t>(attempts.size());
    r.attempts = std::move(attempts);
    return r;
  }
  // The diagnostics files in sequence order, with their sequence numbers and texts.
  std::vector<std::pair<std::uint64_t, std::string>> files() const {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("memory-json-") || !name.ends_with(".json") || !entry.is_regular_file()) continue;
      const auto dash = name.rfind('-');
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      out.emplace_back(std::stoull(name.substr(dash + 1, name.size() - dash - 6)), text.str());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<json> written(MemoryLlmDiagnosticsRecord r) {
    NumberingRedaction redaction;
    write_memory_llm_diagnostics_with(std::move(r), redaction);
    std::vector<json> out;
    for (const auto& [seq, text] : files()) out.push_back(json::parse(text));
    return out;
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(MemoryLlmDiagnosticsTest, OneFilePerAttemptWithTheRequestRepeated) {
  NumberingRedaction redaction;
  write_memory_llm_diagnostics_with(
      record({attempt(1, "reply to bob@example.com"), attempt(2, "{\"ok\":true}"), attempt(3, std::nullopt)}), redaction);
  const auto found = files();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[1].first, found[0].first + 1);
  EXPECT_EQ(found[2].first, found[0].first + 2);

  std::vector<json> docs;
  for (const auto& [seq, text] : found) {
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_NE(text.find("\n  \"bodyLimitBytes\": 524288"), std::string::npos);  // two-space indentation
    docs.push_back(json::parse(text));
  }
  ASSERT_EQ(docs[0].size(), 29u);
  for (const char* member : {"requestText", "requestBytes", "requestTruncated", "requestOmittedReason", "requestedModel",
                             "jobId", "schemaSha256", "parseRound", "httpAttemptsInRound", "retainedHttpAttempts"}) {
    EXPECT_EQ(docs[0][member], docs[1][member]) << member;
    EXPECT_EQ(docs[0][member], docs[2][member]) << member;
  }
  EXPECT_EQ(docs[0]["requestText"], R"({"messages":[{"content":"mail [EMAIL_1]"}]})");
  EXPECT_EQ(docs[0]["responseText"], "reply to [EMAIL_2]");  // one numbering for the whole record
  EXPECT_EQ(docs[1]["httpAttempt"], 2);
  EXPECT_TRUE(docs[2]["responseText"].is_null());
  EXPECT_TRUE(docs[2]["responseOmittedReason"].is_null());
  EXPECT_EQ(docs[0]["usage"], (json{{"inputTokens", 10}, {"outputTokens", nullptr}}));
  EXPECT_EQ(docs[0]["surface"], "memory-json");
  EXPECT_EQ(docs[0]["schemaVersion"], 1);
  EXPECT_EQ(docs[0]["startedAtMs"], 1700000000001u);
  EXPECT_EQ(docs[0]["redacted"], true);
  EXPECT_EQ(docs[0]["encoding"], "UTF-8; invalid bytes replaced");
  EXPECT_FALSE(docs[0]["requestTruncated"].get<bool>());
}

TEST_F(MemoryLlmDiagnosticsTest, SecretsAreRedactedInEveryEscapedForm) {
  const std::string secret = "sk-\"quoted\\slash";
  const std::string once = json(secret).dump().substr(1, json(secret).dump().size() - 2);
  const std::string twice = json(once).dump().substr(1, json(once).dump().size() - 2);
  MemoryLlmDiagnosticsRecord r = record({attempt(1, "raw " + secret + " json " + once + " nested " + twice)});
  r.secrets = {secret, ""};
  r.request_text = "{\"key\":\"" + once + "\"}";
  r.requested_model = "model-" + secret;
  const auto docs = written(std::move(r));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["responseText"], "raw [REDACTED:credential] json [REDACTED:credential] nested [REDACTED:credential]");
  EXPECT_EQ(docs[0]["requestText"], "{\"key\":\"[REDACTED:credential]\"}");
  EXPECT_EQ(docs[0]["requestedModel"], "model-[REDACTED:credential]");
}

TEST_F(MemoryLlmDiagnosticsTest, BodiesAreCappedAfterRedaction) {
  const std::string secret(100, 's');
  std::string shrinking;
  for (int i = 0; i < 6000; ++i) shrinking += secret;  // 600,000 bytes, far less once redacted
  MemoryLlmHttpAttempt omitted_by_port = attempt(3, std::nullopt);
  omitted_by_port.response_omitted_reason = "body_limit";
  omitted_by_port.response_bytes = 9000000;
  MemoryLlmDiagnosticsRecord r =
      record({attempt(1, std::string(600000, 'x')), attempt(2, shrinking), omitted_by_port, attempt(4, "ok\xff\xfe")});
  r.secrets = {secret};
  r.request_over_limit = true;
  r.request_text.reset();
  r.request_bytes = 700000;
  const auto docs = written(std::move(r));
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_TRUE(docs[0]["responseText"].is_null());
  EXPECT_EQ(docs[0]["responseTruncated"], true);
  EXPECT_EQ(docs[0]["responseOmittedReason"], "redacted_body_limit");
  EXPECT_EQ(docs[0]["responseBytes"], 600000);
  EXPECT_EQ(docs[1]["responseTruncated"], false);
  EXPECT_TRUE(docs[1]["responseOmittedReason"].is_null());
  EXPECT_EQ(docs[1]["responseText"].get<std::string>().size(), 6000u * kRedactedCredential.size());
  EXPECT_EQ(docs[2]["responseOmittedReason"], "body_limit");
  EXPECT_EQ(docs[2]["responseTruncated"], true);
  EXPECT_EQ(docs[3]["responseText"], "ok\xEF\xBF\xBD\xEF\xBF\xBD");
  for (const json& doc : docs) {
    EXPECT_TRUE(doc["requestText"].is_null());
    EXPECT_EQ(doc["requestTruncated"], true);
    EXPECT_EQ(doc["requestOmittedReason"], "body_limit");
    EXPECT_EQ(doc["requestBytes"], 700000);
  }
}

TEST_F(MemoryLlmDiagnosticsTest, RetainedAndDroppedAttempts) {
  MemoryLlmDiagnosticsRecord r = record({attempt(1, "a"), attempt(4, "b"), attempt(5, "c")});
  r.attempts_in_round = 5;
  auto docs = written(std::move(r));
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0]["retainedHttpAttempts"], 3);
  EXPECT_EQ(docs[0]["droppedHttpAttempts"], 2);

  fs::remove_all(dir_);
  MemoryLlmDiagnosticsRecord fewer = record({attempt(1, "a"), attempt(2, "b"), attempt(3, "c")});
  fewer.attempts_in_round = 2;
  docs = written(std::move(fewer));
  EXPECT_EQ(docs[0]["droppedHttpAttempts"], 0);
}

TEST_F(MemoryLlmDiagnosticsTest, OnlyTheTwentyNewestDiagnosticsFilesStay) {
  fs::create_directories(dir_);
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 25; ++i) {
    const fs::path path = dir_ / ("memory-json-100-" + std::to_string(1000 + i) + ".json");
    std::ofstream(path) << "{}";
    fs::last_write_time(path, now - std::chrono::hours(100 - i));
  }
  std::ofstream(dir_ / "memory-json-notes.txt") << "keep";
  std::ofstream(dir_ / "other.json") << "keep";
  fs::create_directory(dir_ / "memory-json-dir.json");
  for (const char* old : {"memory-json-notes.txt", "other.json", "memory-json-dir.json"}) {
    fs::last_write_time(dir_ / old, now - std::chrono::hours(1000));
  }

  NumberingRedaction redaction;
  write_memory_llm_diagnostics_with(record({attempt(1, "new")}), redaction);
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(dir_)) kept.push_back(entry.path().filename().string());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept.size(), 23u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "memory-json-100-" + std::to_string(1000 + i) + ".json"), 0) << i;
  }
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "memory-json-100-1006.json"), 1);
  for (const char* other : {"memory-json-notes.txt", "other.json", "memory-json-dir.json"}) {
    EXPECT_EQ(std::count(kept.begin(), kept.end(), other), 1) << other;
  }
}

TEST_F(MemoryLlmDiagnosticsTest, ADirectoryThatCannotBeCreatedWritesNothing) {
  fs::create_directories(root_);
  std::ofstream(root_ / "blocker") << "file";
  MemoryLlmDiagnosticsRecord r = record({attempt(1, "a")});
  r.directory = root_ / "blocker" / "diagnostics";
  NumberingRedaction redaction;
  write_memory_llm_diagnostics_with(std::move(r), redaction);  // returns quietly
  EXPECT_TRUE(fs::is_regular_file(root_ / "blocker"));
}

TEST_F(MemoryLlmDiagnosticsTest, TheCallFactsBecomeTheRecord) {
  const json schema = {{"type", "object"}, {"required", {"a"}}};
  const std::string long_id(257, 'm');
  MemoryLlmDiagnostics capture = begin_memory_llm_diagnostics(
      MemoryLlmCallFacts{dir_, long_id, long_id, &schema, std::string(524288, 'r'), 3, {"k"}});
  const MemoryLlmDiagnosticsRecord& r = capture.record();
  EXPECT_EQ(r.requested_model, "[OMITTED:metadata_limit]");
  EXPECT_FALSE(r.job_id.has_value());
  EXPECT_EQ(r.schema_digest, util::sha256_hex(schema.dump()));
  EXPECT_EQ(r.request_text->size(), 524288u);
  EXPECT_FALSE(r.request_over_limit);
  EXPECT_EQ(r.parse_round, 3u);

  MemoryLlmDiagnostics over = begin_memory_llm_diagnostics(
      MemoryLlmCallFacts{dir_, std::string(256, 'm'), "job", nullptr, std::string(524289, 'r'), 1, {}});
  EXPECT_EQ(over.record().requested_model.size(), 256u);
  EXPECT_EQ(over.record().job_id, "job");
  EXPECT_FALSE(over.record().schema_digest.has_value());
  EXPECT_TRUE(over.record().request_over_limit);
  EXPECT_FALSE(over.record().request_text.has_value());
  EXPECT_EQ(over.record().request_bytes, 524289u);
}

TEST_F(MemoryLlmDiagnosticsTest, DroppingWritesOnTheBlockingPoolOnlyWithRedactionAvailable) {
  auto drop_in = [&](util::Runtime& runtime) {
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
      MemoryLlmDiagnostics capture(record({}));
      capture.add_attempt(attempt(1, "answer"));
      co_return;
    }());
    // One blocking thread: a job posted after the write runs after it.
    std::promise<void> flushed;
    boost::asio::post(runtime.blocking_executor(), [&] { flushed.set_value(); });
    flushed.get_future().wait();
  };
  auto runtime = std::move(*util::Runtime::create({1, 1, "memdiag-test"}));

  // Without the memory store's redaction nothing may be written.
  drop_in(*runtime);
  EXPECT_FALSE(fs::exists(dir_));

  install_personal_data_redaction([] { return std::make_unique<NumberingRedaction>(); });
  drop_in(*runtime);
  ASSERT_EQ(files().size(), 1u);
  EXPECT_NE(files()[0].second.find("\"answer\""), std::string::npos);

  // Outside a runtime, or without an attempt, a dropped record is only freed.
  { MemoryLlmDiagnostics outside(record({attempt(1, "x")})); }
  runtime->block_on([&]() -> boost::asio::awaitable<void> {
    MemoryLlmDiagnostics empty(record({}));
    co_return;
  }());
  EXPECT_EQ(files().size(), 1u);
}

}  // namespace memory_llm_diagnostics_test
}  // namespace hadrel::core::memory
