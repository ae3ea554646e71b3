#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include <hadrel_lib/agent/run/plugin_turn_hooks.hpp>
#include <hadrel_lib/agent/vision/request_images.hpp>
#include <hadrel_lib/agent/vision/vision_routing.hpp>
#include <hadrel_lib/agent/vision/vision_sidecar.hpp>
#include <hadrel_util/one_shot_event.hpp>

#include "../../observation_recorder.hpp"
#include <hadrel_util/runtime.hpp>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_vision {
namespace vision_sidecar_test {

using namespace std::chrono_literals;

std::shared_ptr<const std::string> png_bytes(std::size_t size) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size, '\0');
  return std::make_shared<const std::string>(std::move(bytes));
}

PendingImage pending(std::size_t size, bool desktop, std::string mime = "image/png", std::uint32_t w = 64,
                     std::uint32_t h = 64) {
  return PendingImage{png_bytes(size), std::move(mime), size, w, h, desktop};
}

TEST(RequestImageMessages, GroupsAndLimits) {
  struct Case {
    std::string name;
    std::vector<PendingImage> images;
    std::vector<std::size_t> parts;  // image parts per message
    std::optional<std::string_view> first_text;
  };
  std::vector<PendingImage> five(5, pending(4096, true));
  five.push_back(pending(4096, false));
  const std::vector<Case> cases = {
      {"five desktop captures", five, {4}, kDesktopEvidenceText},
      {"two desktop, three workspace",
       {pending(4096, true), pending(4096, false), pending(4096, true), pending(4096, false), pending(4096, false)},
       {2, 2}, kDesktopEvidenceText},
      {"tiny png alone", {pending(1500, false)}, {0}, kClearerPictureText},
      {"gif dropped silently", {pending(4096, false, "image/gif")}, {}, std::nullopt},
      {"40x20 too small", {pending(4096, false, "image/png", 40, 20)}, {0}, kClearerPictureText},
      {"40x0 not judged by size", {pending(4096, false, "image/png", 40, 0)}, {1}, kWorkspaceImagesText},
      {"over 8 MiB dropped", {pending(8'388'609, false)}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto messages = build_request_image_messages(c.images);
    ASSERT_EQ(messages.size(), c.parts.size()) << c.name;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].role, "user");
      EXPECT_EQ(messages[i].content_parts.size(), c.parts[i]) << c.name;
    }
    if (c.first_text) {
      EXPECT_EQ(messages.front().content, std::string(*c.first_text)) << c.name;
    }
  }
}

TEST(RequestImageMessages, SniffedTypeWins) {
  std::string jpeg("\xFF\xD8\xFF\xE0", 4);
  jpeg.resize(4096, '\0');
  PendingImage image{std::make_shared<const std::string>(jpeg), "image/png", 4096, 0, 0, false};
  const auto messages = build_request_image_messages({image});
  ASSERT_EQ(messages.size(), 1u);
  const auto& part = std::get<llm::LlmContentPart::ImageUrl>(messages[0].content_parts[0].value);
  EXPECT_TRUE(part.url.starts_with("data:image/jpeg;base64,"));
  EXPECT_EQ(part.detail, std::optional<std::string>("auto"));
}

TEST(ImageInputChecks, CapabilityCountAndCode) {
  agent_core::ModelSelection selection;
  selection.provider_id = "B";
  selection.model_id = "vis";
  selection.provider.model_caps = nlohmann::json::array({{{"id", "vis"}, {"multimodal", true}}});
  HostVisionOverlay overlay;
  overlay.provider_id = "A";
  overlay.models = {{"vis", false}};
  EXPECT_EQ(model_accepts_images(nullptr, nullptr, {}), ImageCapability::unknown);
  EXPECT_EQ(model_accepts_images(&selection, &overlay, {}), ImageCapability::yes);  // overlay of another provider
  overlay.provider_id = "B";
  EXPECT_EQ(model_accepts_images(&selection, &overlay, {}), ImageCapability::no);
  overlay.models.clear();
  EXPECT_EQ(model_accepts_images(&selection, &overlay, {}), ImageCapability::no);
  selection.model_id = "text-only";
  EXPECT_EQ(model_accepts_images(&selection, nullptr, {}), ImageCapability::no);
  EXPECT_EQ(model_accepts_images(&selection, nullptr, {"text-only"}), ImageCapability::yes);

  llm::LlmMessage message;
  message.content_parts = {llm::LlmContentPart::image_url(""), llm::LlmContentPart::image_url(""),
                           llm::LlmContentPart::text("t")};
  EXPECT_EQ(count_present_images({message}), 0u);
  EXPECT_EQ(image_rejection_code(std::nullopt), "VISION_IMAGE_REJECTED:changed");
}

// Answers from a script of results, counting requests.
class FakeVisionClient final : public agent_core::LlmModelClient {
 public:
  std::mutex mutex;
  std::vector<agent_core::ModelCallResult> script;
  std::vector<std::string> models;  // requested, in order
  std::vector<llm::HeaderList> headers;
  boost::asio::awaitable<agent_core::ModelCallResult> complete(agent_core::ModelCompletionRequest request,
                                                               llm::LlmEventSink on_item) override {
    agent_core::ModelCallResult result;
    {
      std::lock_guard lock(mutex);
      models.push_back(request.selection.model_id);
      headers.push_back(request.headers);
      result = script.empty() ? agent_core::ModelCallResult(llm::LlmCompletion{{}, std::string(kEvidence), {}, "stop", {}})
                              : script.front();
      if (!script.empty()) script.erase(script.begin());
    }
    if (result) on_item(llm::TextDelta{result->text});
    co_return result;
  }
  static constexpr std::string_view kEvidence =
      R"({"summary":"a red square","ocr":{"fullText":"","lines":[]},"layout":{"regions":[]},"semantics":{"scene":"shape","entities":[],"relations":[]}})";
};

llm::LlmCallError failure(std::string kind, std::string message) {
  llm::LlmCallError error;
  error.kind = std::move(kind);
  error.message = std::move(message);
  return error;
}

class VisionSidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::move(*util::Runtime::create({2, 2, "vision-sidecar-test"}));
    client = std::make_shared<FakeVisionClient>();
    request.images = {llm::LlmContentPart::image_url("data:image/png;base64,iVBORw0KGgo=", "auto")};
    request.question = "what is it";
    request.locale = "en";
    request.selection.provider_id = "prov";
    request.selection.model_id = "text-model";
    request.selection.models = {"text-model", "vis-a", "vis-b"};
    request.multimodal_profiles = {"vis-a", "vis-b"};
    request.client = client;
    request.first_chunk_limit = 10s;
  }
  VisionSidecarOutcome run() { return runtime->block_on(run_vision_sidecar(request)); }

  std::unique_ptr<util::Runtime> runtime;
  std::shared_ptr<FakeVisionClient> client;
  VisionSidecarRequest request;
};

TEST_F(VisionSidecar, MessagesWithoutAModelRequest) {
  VisionSidecarRequest empty = request;
  empty.images.clear();
  auto outcome = runtime->block_on(run_vision_sidecar(empty));
  EXPECT_EQ(std::get<VisionMessageOutcome>(outcome).text, kNoImagesForVision);

  VisionSidecarRequest primary = request;
  primary.selection.model_id = "vis-a";
  outcome = runtime->block_on(run_vision_sidecar(primary));
  EXPECT_EQ(std::get<VisionMessageOutcome>(outcome).text, kPrimaryIsVision);

  VisionSidecarRequest batch = request;
  batch.batch = true;
  batch.overlays = [](std::string_view, std::string_view) { return std::make_shared<const HostVisionOverlay>(); };
  outcome = runtime->block_on(run_vision_sidecar(batch));
  EXPECT_EQ(std::get<VisionMessageOutcome>(outcome).text, kOverlayOwnsBatch);

  VisionSidecarRequest none = request;
  none.multimodal_profiles.clear();
  outcome = runtime->block_on(run_vision_sidecar(none));
  EXPECT_EQ(std::get<VisionMessageOutcome>(outcome).text, kNoVisionModelInPlan);
  EXPECT_TRUE(client->models.empty());
}

TEST_F(VisionSidecar, FallsBackAndRemembersTimeOuts) {
  client->script = {std::unexpected(failure("quota_exceeded", "quota")),
                    llm::LlmCompletion{{}, std::string(FakeVisionClient::kEvidence), {}, "stop", {}}};
  auto outcome = run();
  const auto& evidence = std::get<VisionEvidenceOutcome>(outcome);
  EXPECT_EQ(evidence.model_id, "vis-b");
  EXPECT_EQ(evidence.plan_source, VisionPlanSource::provider_pool);
  ASSERT_EQ(evidence.failed_attempts.size(), 1u);
  EXPECT_EQ(evidence.failed_attempts[0].text, "图片尚未读取成功：quota");
  EXPECT_TRUE(evidence.text.starts_with("[vision · user image · vis-b]\n"));

  request.selection.models = {"text-model", "to-a", "to-b"};
  request.multimodal_profiles = {"to-a", "to-b"};
  client->models.clear();
  client->script = {std::unexpected(failure("idle_timeout", "stream idle timeout")), std::unexpected(failure("x", "bad"))};
  outcome = run();
  EXPECT_EQ(std::get<VisionMessageOutcome>(outcome).text, "图片尚未读取成功：bad");
  EXPECT_TRUE(vision_timed_out_before("prov", "to-a"));
  client->models.clear();
  (void)run();
  EXPECT_EQ(client->models, (std::vector<std::string>{"to-b"}));  // the timed-out model comes last, after success
}

TEST_F(VisionSidecar, ExtraHeadersGoToTheRunsOwnProviderOnly) {
  request.extra_headers = {{"X-Run", "1"}};
  request.multimodal_profiles.clear();
  agent_core::ModelSelection legacy;
  legacy.provider_id = "other";
  legacy.model_id = "legacy-vision";
  request.legacy_fallbacks = {legacy};
  request.selection.models = {"text-model", "vis-a"};
  request.multimodal_profiles = {"vis-a"};
  client->script = {std::unexpected(failure("network", "down")),
                    llm::LlmCompletion{{}, std::string(FakeVisionClient::kEvidence), {}, "stop", {}}};
  const auto outcome = run();
  EXPECT_EQ(std::get<VisionEvidenceOutcome>(outcome).plan_source, VisionPlanSource::legacy_fallback);
  ASSERT_EQ(client->headers.size(), 2u);
  EXPECT_EQ(client->headers[0], (llm::HeaderList{{"X-Run", "1"}}));
  EXPECT_TRUE(client->headers[1].empty());
}

TEST_F(VisionSidecar, CancelledRunAndCancellationLikeFailures) {
  request.cancel.cancel();
  auto outcome = run();
  EXPECT_EQ(std::get<VisionMessageOutcome>(outcome).text, "图片检查已取消");
  EXPECT_TRUE(client->models.empty());
  EXPECT_TRUE(is_cancellation_like("x", " Aborted "));
  EXPECT_TRUE(is_cancellation_like("x", "…已中止"));
  EXPECT_FALSE(is_cancellation_like("x", "network"));
  EXPECT_TRUE(is_timeout_failure("x", "STREAM IDLE TIMEOUT here"));
  EXPECT_EQ(vision_failure_text("m", std::string("d")), "图片尚未读取成功：m\n诊断：d");
  EXPECT_EQ(vision_failure_text("m", std::string("m")), "图片尚未读取成功：m");
}

TEST_F(VisionSidecar, OnDemandViewReusesWithinTheRun) {
  request.source = VisionSource::inspect;
  request.run_key = "run-reuse";
  request.second_id = "session-reuse";
  auto cache = register_vision_run_cache("run-reuse");
  auto first = run();
  auto second = run();
  EXPECT_EQ(client->models.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<VisionEvidenceOutcome>(second));
  EXPECT_TRUE(std::get<VisionEvidenceOutcome>(second).reused);
  EXPECT_FALSE(std::get<VisionEvidenceOutcome>(first).reused);
  request.review = true;  // another mode is another identity
  client->script = {llm::LlmCompletion{{}, R"({"summary":"fine","findings":[],"uncertainty":[]})", {}, "stop", {}}};
  (void)run();
  EXPECT_EQ(client->models.size(), 2u);
  // A later run with the same key closes the cache.
  auto later = register_vision_run_cache("run-reuse");
  EXPECT_TRUE(cache->closed());
  request.review = false;
  (void)run();
  EXPECT_EQ(client->models.size(), 3u);
  // User images are never served from the cache.
  request.source = VisionSource::user;
  (void)run();
  (void)run();
  EXPECT_EQ(client->models.size(), 5u);
}

// Holds every request until released, telling the test how many arrived.
class GatedVisionClient final : public agent_core::LlmModelClient {
 public:
  util::OneShotEvent release;
  std::mutex mutex;
  std::condition_variable arrived;
  std::map<std::string, int> requests;  // by the question each call carries
  boost::asio::awaitable<agent_core::ModelCallResult> complete(agent_core::ModelCompletionRequest request,
                                                               llm::LlmEventSink on_item) override {
    const std::string key = request.messages.front().content->substr(0, 6);
    {
      std::lock_guard lock(mutex);
      ++requests[key];
    }
    arrived.notify_all();
    on_item(llm::TextDelta{"x"});
    co_await release.wait();
    co_return llm::LlmCompletion{{}, std::string(FakeVisionClient::kEvidence), {}, "stop", {}};
  }
  bool wait_for(const std::map<std::string, int>& expected) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 10s, [&] { return requests == expected; });
  }
  void finished() {
    {
      std::lock_guard lock(mutex);
      ++completed;
    }
    arrived.notify_all();
  }
  bool wait_finished(int n) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 10s, [&] { return completed == n; });
  }
  int completed = 0;
};

TEST_F(VisionSidecar, ThreeVisionCallsPerRunAtOnce) {
  auto gated = std::make_shared<GatedVisionClient>();
  request.client = gated;
  request.locale = "en";
  request.selection.models = {"text-model", "vis-a"};
  const auto start = [&](std::string run_key, std::string question) {
    VisionSidecarRequest call = request;
    call.run_key = std::move(run_key);
    call.second_id = "s";
    call.question = std::move(question);
    boost::asio::co_spawn(runtime->executor(), run_vision_sidecar(std::move(call)),
                          [gated](std::exception_ptr, VisionSidecarOutcome) { gated->finished(); });
  };
  // The client tells the runs apart by their prompt's language: English for run a, Chinese for run b.
  for (int i = 0; i < 4; ++i) start("run-permits-a", "q");
  ASSERT_TRUE(gated->wait_for({{"You ar", 3}}));  // the fourth call of the run waits for a permit
  request.locale = "zh";
  start("run-permits-b", "q");  // another run starts at once
  ASSERT_TRUE(gated->wait_for({{"You ar", 3}, {"你是", 1}}));
  gated->release.set();
  ASSERT_TRUE(gated->wait_for({{"You ar", 4}, {"你是", 1}}));
  EXPECT_TRUE(gated->wait_finished(5));
}

TEST_F(VisionSidecar, EveryAttemptAndReuseIsReported) {
  observation_recorder::GenerationRecorder generations;
  observation_recorder::ObservationRecorder observations;
  request.selection.models = {"text-model", "tel-a", "tel-b", "tel-c"};
  request.multimodal_profiles = {"tel-a", "tel-b", "tel-c"};
  request.run_key = "run-telemetry";
  request.second_id = "session-telemetry";
  request.first_chunk_limit = 3000ms;
  client->script = {std::unexpected(failure("vision_first_output_timeout", "stream idle timeout: first chunk timeout")),
                    llm::LlmCompletion{{}, "  ", {}, "stop", {}}};
  auto outcome = run();
  ASSERT_TRUE(std::holds_alternative<VisionEvidenceOutcome>(outcome));
  const auto records = generations.seen();
  ASSERT_EQ(records.size(), 3u);
  const auto& first = records[0].metadata;
  EXPECT_EQ(records[0].name, "vision_sidecar");
  EXPECT_EQ(first["visionAttempt"], 1);
  EXPECT_EQ(first["visionAttempts"], 3);
  EXPECT_EQ(first["willFallback"], true);
  EXPECT_EQ(first["failureStage"], "first_output_wait");
  EXPECT_EQ(first["errorCode"], "vision_first_output_timeout");
  EXPECT_EQ(first["firstChunkTimeoutMs"], 3000);
  EXPECT_EQ(first["visionSource"], "provider_pool");
  EXPECT_EQ(records[1].metadata["failureStage"], "empty_response");
  EXPECT_EQ(records[1].metadata["visionAttempt"], 2);
  EXPECT_EQ(records[2].metadata["failureStage"], nullptr);
  EXPECT_EQ(records[2].metadata["willFallback"], false);
  EXPECT_EQ(records[2].metadata["retryable"], nullptr);
  EXPECT_EQ(records[0].input[0]["content"], "what is it\n[image_parts=1]");

  request.source = VisionSource::inspect;
  auto cache = register_vision_run_cache("run-telemetry");
  (void)run();
  (void)run();
  // tel-a timed out before, so tel-b answers first now; the reuse makes no request and no record.
  EXPECT_EQ(generations.seen().size(), 4u);
  const auto seen = observations.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "vision_evidence_reuse");
  EXPECT_EQ(seen[0].payload.dump(),
            R"({"observerOnly":true,"source":"inspect","mode":"understand","imageCount":1,"provider":"prov","modelId":"tel-b","newHttpRequests":0})");

  request.run_key.reset();  // without a run key nothing is reported
  (void)run();
  EXPECT_EQ(generations.seen().size(), 4u);
}

TEST(VisionRunCache, SixteenIdentitiesAtMost) {
  VisionRunCache cache;
  std::vector<std::shared_ptr<VisionCacheSlot>> slots;
  for (std::uint8_t i = 0; i < 17; ++i) slots.push_back(cache.slot(VisionIdentity{i}));
  EXPECT_EQ(cache.size(), 16u);
  EXPECT_NE(cache.slot(VisionIdentity{0}), slots[0]);  // the oldest was dropped
  VisionEvidenceOutcome big;
  big.text.assign(kVisionCacheTextBytes + 1, 'x');
  fill_run_cache_slot(cache, *slots[5], big);
  EXPECT_FALSE(read_run_cache_slot(cache, *slots[5]));
}

TEST(VisionSidecarStep, ChangeCheckAndUsage) {
  VisionRunState state;
  const auto a = vision_input_fingerprint(nlohmann::ordered_json::array({"a"}));
  EXPECT_FALSE(vision_input_changed_start_due(state, std::nullopt, {}));
  EXPECT_TRUE(vision_input_changed_start_due(state, a, {}));
  state.cached_user = VisionEvidenceOutcome{};
  EXPECT_FALSE(vision_input_changed_start_due(state, a, {}));  // unchanged: cached result kept, no second start
  EXPECT_TRUE(state.cached_user);
  EXPECT_FALSE(vision_input_changed_start_due(state, a, VisionKeys{1, "m", {}}));
  EXPECT_FALSE(state.cached_user);
  EXPECT_FALSE(fingerprints_differ(std::nullopt, std::nullopt));
  EXPECT_TRUE(fingerprints_differ(a, std::nullopt));

  EXPECT_FALSE(vision_usage_recordable(std::nullopt));
  EXPECT_FALSE(vision_usage_recordable(llm::LlmUsage{0, 0, std::nullopt, 5, std::nullopt}));
  EXPECT_TRUE(vision_usage_recordable(llm::LlmUsage{0, 0, std::nullopt, 5, 7}));
  EXPECT_TRUE(vision_usage_recordable(llm::LlmUsage{3, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(PluginTurnHooks, PermissionWordsAndPayloads) {
  using agent_run::turn_hook_permission_mode;
  EXPECT_EQ(turn_hook_permission_mode("plan", true, "auto"), hooks::HookPermissionMode::plan);
  EXPECT_EQ(turn_hook_permission_mode("execute", true, "auto"), hooks::HookPermissionMode::dont_ask);
  EXPECT_EQ(turn_hook_permission_mode("execute", false, "auto"), hooks::HookPermissionMode::accept_edits);
  EXPECT_EQ(turn_hook_permission_mode("execute", false, ""), hooks::HookPermissionMode::default_mode);

  agent_run::TurnHookContext context{"s", "t", std::nullopt, "/w", "m", hooks::HookPermissionMode::dont_ask};
  EXPECT_EQ(agent_run::stop_hook_payload(context, "").dump(),
            R"({"session_id":"s","turn_id":"t","transcript_path":null,"cwd":"/w","hook_event_name":"Stop","model":"m",)"
            R"("permission_mode":"dontAsk","stop_hook_active":false,"last_assistant_message":null})");
  EXPECT_EQ(agent_run::interrupt_hook_payload(context).dump(),
            R"({"session_id":"s","turn_id":"t","transcript_path":null,"cwd":"/w","hook_event_name":"Interrupt","model":"m","permission_mode":"dontAsk"})");
  EXPECT_EQ(agent_run::user_prompt_submit_payload(context, "hi").dump(),
            R"({"session_id":"s","transcript_path":null,"cwd":"/w","hook_event_name":"UserPromptSubmit","prompt":"hi","model":"m","permission_mode":"dontAsk","turn_id":"t"})");

  hooks::HookRuntimeOutput output;
  output.outcomes = {{std::nullopt, std::string(" \n"), std::string("note")}, {std::nullopt, std::string(" ctx "), std::nullopt}};
  output.diagnostics = {{"p1", "HOOK_CANCELLED", "m", {}, {}}, {"p1", "HOOK_OUTPUT_TOO_LARGE", "m", {}, {}}};
  hooks::PluginHookSet plugins(1);
  plugins[0].plugin_id = "p1";
  plugins[0].plugin_name = "Plugin One";
  const auto lists = agent_run::hook_lists_of(output, plugins);
  EXPECT_EQ(lists.contexts, (std::vector<std::string>{" ctx "}));
  EXPECT_EQ(lists.notifications, (std::vector<std::string>{"note"}));
  EXPECT_EQ(lists.diagnostics, (std::vector<std::string>{"plugin=Plugin One code=HOOK_CANCELLED",
                                                          "plugin=Plugin One code=HOOK_OUTPUT_TOO_LARGE"}));
}

}  // namespace vision_sidecar_test
}  // namespace hadrel::app::agent_vision
#pragma GCC diagnostic pop
