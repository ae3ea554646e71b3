// The usage ledger: files, line format, failure latch, thread slots and the
// decorating client against a loopback provider.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hadrel_llm/usage_ledger.hpp>
#include <hadrel_util/ids.hpp>

#include "anthropic_transcripts.hpp"
#include <fake_llm_server.hpp>

namespace fake_llm = tolvane::testing::fake_llm;

namespace hadrel::llm {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Sets (or with nullptr unsets) an environment variable for the holder's lifetime.
class LedgerEnvVar {
 public:
  LedgerEnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~LedgerEnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  LedgerEnvVar(const LedgerEnvVar&) = delete;
  LedgerEnvVar& operator=(const LedgerEnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<std::string> ledger_raw_lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<json> ledger_lines(const fs::path& file) {
  std::vector<json> out;
  for (const auto& line : ledger_raw_lines(file)) out.push_back(json::parse(line));
  return out;
}

std::vector<std::string> ledger_kinds(const fs::path& file) {
  std::vector<std::string> kinds;
  for (const auto& line : ledger_lines(file)) kinds.push_back(line.at("kind").get<std::string>());
  return kinds;
}

class UsageLedgerTest : public ::testing::Test {
 protected:
  UsageLedgerTest() {
    const char* configured = std::getenv("TOLVANE_TEST_TMP");
    const fs::path base = configured && *configured ? fs::path(configured) : fs::temp_directory_path();
    fs::create_directories(base);
    root = fs::canonical(base) / ("usage-ledger-" + util::generate_nanoid(12));
    fs::create_directories(root);
    diagnostics = root / "diagnostics";
  }
  ~UsageLedgerTest() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path run_file(std::string_view id) const { return diagnostics / "llm-usage" / fmt::format("run-{}.jsonl", id); }

  fs::path root;
  fs::path diagnostics;
};

TEST(UsageLedgerSwitch, OnlyExactLowerCaseOnEnables) {
  struct Case {
    const char* value;
    bool enabled;
  };
  const Case cases[] = {{nullptr, false}, {"", false},  {"on", true},   {"on ", false},    {" on", false},
                        {"On", false},    {"ON", false}, {"1", false},   {"true", false},   {"\xff", false}};
  for (const auto& c : cases) {
    LedgerEnvVar env("HADREL_LLM_USAGE_LEDGER", c.value);
    EXPECT_EQ(usage_ledger_enabled(), c.enabled) << (c.value ? c.value : "(unset)");
  }
}

TEST(UsageLedgerIds, AcceptsOnlyShortSafeIds) {
  struct Case {
    std::string id;
    bool valid;
  };
  const std::string safe128 = std::string(125, 'a') + "-_~";
  const Case cases[] = {{"run_1", true},         {safe128, true},       {safe128 + "x", false}, {"", false},
                        {"a/b", false},          {"a.b", false},        {"..", false},          {"a b", false},
                        {"Zz09-_~", true},       {"é", false},          {std::string("a\0b", 3), false}};
  for (const auto& c : cases) {
    const auto result = validate_ledger_id(c.id);
    EXPECT_EQ(result.has_value(), c.valid) << c.id;
    if (!result) {
      EXPECT_EQ(result.error().kind, util::IoErrorKind::InvalidInput);
      EXPECT_EQ(result.error().text(), "invalid usage ledger id");
      EXPECT_EQ(io_error_kind_description(result.error()), "invalid input parameter");
    }
  }
}

TEST(UsageLedgerPurposes, NamesFollowTheirValues) {
  const char* names[] = {"answer",   "quick_answer", "subagent",     "compaction",             "checkpoint", "title",
                         "routing",  "planning",     "verification", "permission_explanation", "vision",     "knowledge"};
  for (int v = 1; v <= 12; ++v) {
    EXPECT_EQ(llm_call_purpose_name(static_cast<LlmCallPurpose>(v)), std::optional<std::string_view>(names[v - 1]));
  }
  EXPECT_FALSE(llm_call_purpose_name(LlmCallPurpose::none));
  EXPECT_FALSE(llm_call_purpose_name(static_cast<LlmCallPurpose>(13)));
}

TEST_F(UsageLedgerTest, RunLedgerIsFramedByStartFinishAndDrain) {
  const fs::path file = run_file("run_1");
  {
    auto opened = open_run_ledger(diagnostics, "run_1");
    ASSERT_TRUE(opened) << opened.error().text();
    UsageLedgerHandle owner = *opened;
    UsageLedgerHandle other_holder = owner;

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The common keys overwrite whatever the event brought.
    write_ledger_event(*owner, json{{"kind", "custom"}, {"schemaVersion", 7}, {"rootRunId", "forged"}, {"z", 1}});
    finish_usage_ledger(*owner);
    owner.reset();
    // A remaining holder still writes after the finish event.
    write_ledger_event(*other_holder, json{{"kind", "late"}});
  }
  const auto raw = ledger_raw_lines(file);
  ASSERT_EQ(raw.size(), 5u);
  EXPECT_EQ(raw[0], R"({"kind":"run_started","rootRunId":"run_1","schemaVersion":1})");
  EXPECT_EQ(raw[1], R"({"kind":"custom","rootRunId":"run_1","schemaVersion":1,"z":1})");
  EXPECT_EQ(raw[2], R"({"kind":"run_finished","rootRunId":"run_1","schemaVersion":1})");
  EXPECT_EQ(raw[3], R"({"kind":"late","rootRunId":"run_1","schemaVersion":1})");
  EXPECT_EQ(raw[4], R"({"kind":"scope_drained","rootRunId":"run_1","schemaVersion":1})");
}

TEST_F(UsageLedgerTest, ManualCompactionsOfOneSessionGetTheirOwnFiles) {
  std::vector<std::string> operation_ids;
  for (int i = 0; i < 2; ++i) {
    auto opened = open_manual_compaction_ledger(diagnostics, "sess-1");
    ASSERT_TRUE(opened) << opened.error().text();
    const auto& scope = std::get<UsageLedgerScope::ManualCompaction>((*opened)->scope());
    EXPECT_EQ(scope.session_id, "sess-1");
    operation_ids.push_back(scope.operation_id);
    finish_usage_ledger(**opened);
  }
  ASSERT_NE(operation_ids[0], operation_ids[1]);
  const fs::path session_dir = diagnostics / "llm-usage" / "manual-compaction" / "session-sess-1";
  for (const auto& id : operation_ids) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id[12], '4');  // version 4
    const fs::path file = session_dir / fmt::format("operation-{}.jsonl", id);
    const auto raw = ledger_raw_lines(file);
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(raw[0], fmt::format(R"({{"kind":"operation_started","operationId":"{}","schemaVersion":1,)"
                                  R"("scopeKind":"manual_compaction","sessionId":"sess-1"}})",
                                  id));
    EXPECT_EQ(ledger_kinds(file), (std::vector<std::string>{"operation_started", "operation_finished", "scope_drained"}));
  }
}

TEST_F(UsageLedgerTest, ResumedRunAppendsAndLinksAreRefused) {
  auto first = open_run_ledger(diagnostics, "run_2");
  ASSERT_TRUE(first);
  first->reset();
  // A resumed run with the same id appends to the same file.
  auto second = open_run_ledger(diagnostics, "run_2");
  ASSERT_TRUE(second);
  second->reset();
  EXPECT_EQ(ledger_kinds(run_file("run_2")),
            (std::vector<std::string>{"run_started", "scope_drained", "run_started", "scope_drained"}));

  // A link planted at the file's name is never followed.
  const fs::path target = root / "elsewhere.txt";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, run_file("run_3"));
  auto linked = open_run_ledger(diagnostics, "run_3");
  ASSERT_FALSE(linked);
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");

  // An invalid id creates nothing at all.
  auto invalid = open_run_ledger(root / "fresh", "../x");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "invalid usage ledger id");
  EXPECT_FALSE(fs::exists(root / "fresh"));

  // A file where a directory should be is reported, not replaced.
  { std::ofstream(root / "blocked") << "x"; }
  auto blocked = open_run_ledger(root / "blocked", "run_4");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(io_error_kind_name(blocked.error()), "NotADirectory");
}

// Points the ledger file's descriptor at /dev/full, as if the disk had filled.
void fill_disk_under(const fs::path& file) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  bool replaced = false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(entry.path(), ec);
    if (ec || target != file) continue;
    ASSERT_GE(::dup2(full, std::stoi(entry.path().filename().string())), 0);
    replaced = true;
  }
  ::close(full);
  ASSERT_TRUE(replaced);
}

TEST_F(UsageLedgerTest, FirstWriteErrorIsReportedOnceAndLatches) {
  const fs::path file = run_file("run_full");
  {
    auto opened = open_run_ledger(diagnostics, "run_full");
    ASSERT_TRUE(opened);
    ASSERT_NO_FATAL_FAILURE(fill_disk_under(file));
    ::testing::internal::CaptureStderr();
    write_ledger_event(**opened, json{{"kind", "http_attempt"}});
    write_ledger_event(**opened, json{{"kind", "http_attempt"}});
    finish_usage_ledger(**opened);
    opened->reset();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[tolvane-llm] usage_ledger_write_error kind=StorageFull\n");
  }
  EXPECT_EQ(ledger_kinds(file), std::vector<std::string>{"run_started"});
}

TEST_F(UsageLedgerTest, UnserialisableEventIsDroppedAndLaterEventsStillWritten) {
  const fs::path file = run_file("run_utf8");
  {
    auto opened = open_run_ledger(diagnostics, "run_utf8");
    ASSERT_TRUE(opened);
    ::testing::internal::CaptureStderr();
    write_ledger_event(**opened, json{{"kind", "bad"}, {"text", "\xff\xfe"}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[tolvane-llm] usage_ledger_write_error kind=InvalidData\n");
    write_ledger_event(**opened, json{{"kind", "good"}});
  }
  EXPECT_EQ(ledger_kinds(file), (std::vector<std::string>{"run_started", "good", "scope_drained"}));
}

TEST_F(UsageLedgerTest, SecretBearingMembersNeverReachTheFile) {
  const fs::path file = run_file("run_secret");
  {
    auto opened = open_run_ledger(diagnostics, "run_secret");
    ASSERT_TRUE(opened);
    write_ledger_event(**opened, json{{"kind", "x"},
                                      {"headers", {{"Authorization", "Bearer sk-live-1"}, {"x-api-key", "sk-live-2"}}},
                                      {"list", json::array({json{{"api_key", "sk-live-3"}}})}});
  }
  const auto raw = ledger_raw_lines(file);
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw[1].find("sk-live"), std::string::npos);
  EXPECT_EQ(json::parse(raw[1])["headers"]["Authorization"], "[redacted]");
}

TEST_F(UsageLedgerTest, ConcurrentWritersNeverInterleaveLines) {
  const fs::path file = run_file("run_threads");
  {
    auto opened = open_run_ledger(diagnostics, "run_threads");
    ASSERT_TRUE(opened);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([scope = *opened, t] {
        for (int i = 0; i < 200; ++i)
          write_ledger_event(*scope, json{{"kind", "w"}, {"writer", t}, {"i", i}, {"pad", std::string(300, 'p')}});
      });
    }
    for (auto& w : writers) w.join();
  }
  const auto lines = ledger_lines(file);
  ASSERT_EQ(lines.size(), 2u + 4u * 200u);
  std::vector<int> next(4, 0);
  for (std::size_t k = 1; k + 1 < lines.size(); ++k) {
    const int t = lines[k]["writer"].get<int>();
    EXPECT_EQ(lines[k]["i"].get<int>(), next[t]++);  // each writer's lines stay in its order
  }
  EXPECT_EQ(lines.back()["kind"], "scope_drained");
}

TEST_F(UsageLedgerTest, SlotsAreThreadLocalNestAndRestore) {
  auto a = open_run_ledger(diagnostics, "run_a");
  auto b = open_run_ledger(diagnostics, "run_b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(current_usage_ledger_scope(), nullptr);

  // No purpose without a scope.
  with_call_purpose(LlmCallPurpose::routing, [] { EXPECT_FALSE(current_call_purpose_name()); });

  with_ledger_scope(*a, [&] {
    EXPECT_EQ(current_usage_ledger_scope(), *a);
    with_ledger_scope(*b, [&] { EXPECT_EQ(current_usage_ledger_scope(), *b); });
    EXPECT_EQ(current_usage_ledger_scope(), *a);

    with_call_purpose(LlmCallPurpose::routing, [] {
      EXPECT_EQ(current_call_purpose_name(), "routing");
      // Purpose 0 leaves the slot as it is.
      with_call_purpose(LlmCallPurpose::none, [] { EXPECT_EQ(current_call_purpose_name(), "routing"); });
    });
    EXPECT_FALSE(current_call_purpose_name());

    std::thread([] { EXPECT_EQ(current_usage_ledger_scope(), nullptr); }).join();
  });
  EXPECT_EQ(current_usage_ledger_scope(), nullptr);
}

TEST_F(UsageLedgerTest, SlotIsRestoredWhenTheBodyThrows) {
  auto a = open_run_ledger(diagnostics, "run_throw");
  ASSERT_TRUE(a);
  EXPECT_THROW(with_ledger_scope(*a, []() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(current_usage_ledger_scope(), nullptr);
}

class UsageLedgerClientTest : public UsageLedgerTest {
 protected:
  fake_llm::FakeLlmServer server;
  LlmEventSink sink = [](LlmStreamEvent) {};

  LlmRequest request_with(LlmCallPurpose purpose) {
    Provider p;
    p.id = "ledger-anthropic";
    p.name = "Test";
    p.base_url = server.url("/anthropic/v1");
    p.api_key = "ledger-secret-key-0123";
    p.model = "claude-x";
    p.api_style = types::ApiStyle::anthropic;
    LlmRequest r;
    r.provider = std::move(p);
    r.messages = {llm_message_new("user", "hi")};
    r.purpose = purpose;
    return r;
  }

  void script_answers(int n) {
    fake_llm::FakeReply reply;
    reply.chunks = anthropic_transcripts::plain_text("hello");
    server.script("/anthropic/v1/messages", std::vector<fake_llm::FakeReply>(static_cast<std::size_t>(n), reply));
  }
};

TEST_F(UsageLedgerClientTest, CallsWriteAttemptEventsWithTheirPurpose) {
  script_answers(2);
  const fs::path file = run_file("run_client");
  {
    auto opened = open_run_ledger(diagnostics, "run_client");
    ASSERT_TRUE(opened);
    UsageLedgerClient client(build_llm_http_client(), *opened);
    EXPECT_FALSE(client.check_cancelled(request_with(LlmCallPurpose::none)));
    auto first = client.complete(request_with(LlmCallPurpose::none), sink);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->text, "hello");
    auto second = client.complete(request_with(LlmCallPurpose::routing), sink);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(current_usage_ledger_scope(), nullptr);  // nothing left installed
    finish_usage_ledger(**opened);
  }
  const auto lines = ledger_lines(file);
  std::vector<std::string> kinds;
  for (const auto& l : lines) kinds.push_back(l["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"run_started", "http_attempt_started", "http_attempt",
                                             "http_attempt_started", "http_attempt", "run_finished", "scope_drained"}));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1]["purpose"], "unclassified");
  EXPECT_EQ(lines[2]["purpose"], "unclassified");
  EXPECT_EQ(lines[3]["purpose"], "routing");
  EXPECT_EQ(lines[4]["purpose"], "routing");
  EXPECT_TRUE(lines[1]["httpAttemptId"].get<std::string>().starts_with("hd-http-"));
  EXPECT_EQ(lines[1]["httpAttemptId"], lines[2]["httpAttemptId"]);
  EXPECT_EQ(lines[1]["route"]["provider"], "ledger-anthropic");
  EXPECT_EQ(lines[2]["exitReason"], "completed");
  EXPECT_EQ(lines[2]["usage"]["inputTokens"], 10);
  EXPECT_EQ(lines[2]["usage"]["outputTokens"], 5);
  EXPECT_EQ(lines[2]["rootRunId"], "run_client");

  std::ifstream in(file, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("ledger-secret-key"), std::string::npos);
  EXPECT_EQ(all.find(server.url()), std::string::npos);  // the endpoint appears only as a digest
}

TEST_F(UsageLedgerClientTest, CallOnAnotherThreadWithoutTheScopeWritesNothing) {
  script_answers(1);
  const fs::path file = run_file("run_fresh");
  {
    auto opened = open_run_ledger(diagnostics, "run_fresh");
    ASSERT_TRUE(opened);
    auto plain = build_llm_http_client();
    with_ledger_scope(*opened, [&] {
      std::thread([&] {
        auto result = plain->complete(request_with(LlmCallPurpose::answer), sink);
        EXPECT_TRUE(result);
      }).join();
    });
  }
  EXPECT_EQ(ledger_kinds(file), (std::vector<std::string>{"run_started", "scope_drained"}));
}

}  // namespace
}  // namespace hadrel::llm
