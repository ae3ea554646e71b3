// An image attached to a run whose model cannot read images reaches the model
// as the vision side-car's description, made by an image-capable model of the
// same provider, over the real core and the loopback fake provider.
#include <array>
#include <cstdint>
#include <fstream>

#include <fake_llm_server.hpp>
#include <fake_llm_wires.hpp>

#include "agent_run_driver.hpp"

namespace tolvane::e2e {
namespace {

namespace fake_llm = tolvane::testing::fake_llm;
using fake_llm::Wire;
using nlohmann::json;

std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& out, const std::string& type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  out += body;
  put_be32(out, crc32_of(body));
}

// A 64 x 64 RGB PNG with stored (uncompressed) deflate blocks: large enough
// to pass the image-size floor, decodable by any PNG reader.
std::string red_square_png() {
  constexpr std::uint32_t side = 64;
  std::string raw;
  for (std::uint32_t y = 0; y < side; ++y) {
    raw.push_back('\0');
    for (std::uint32_t x = 0; x < side; ++x) raw += std::string("\xC8\x10\x10", 3);
  }
  std::string zlib("\x78\x01", 2);
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    zlib.push_back(at + n == raw.size() ? '\x01' : '\x00');
    zlib.push_back(static_cast<char>(n & 0xFF));
    zlib.push_back(static_cast<char>(n >> 8));
    zlib.push_back(static_cast<char>(~n & 0xFF));
    zlib.push_back(static_cast<char>((~n >> 8) & 0xFF));
    zlib += raw.substr(at, n);
  }
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(zlib, (b << 16) | a);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_be32(header, side);
  put_be32(header, side);
  header += std::string("\x08\x02\x00\x00\x00", 5);
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", zlib);
  put_chunk(png, "IEND", "");
  return png;
}

constexpr std::string_view kEvidence =
    R"({"summary":"a red square","ocr":{"fullText":"","lines":[]},"layout":{"regions":[]},)"
    R"("semantics":{"scene":"a flat red square","entities":[],"relations":[]},"visual":{"dominantColors":["red"]},"uncertainty":[]})";

class VisionSidecarRuns : public AgentRunTest {
 protected:
  void SetUp() override { start(); }

  // A provider whose run model cannot read images while its "fake-vision" can.
  void save_provider_with_vision_model(Wire wire) {
    json provider{{"id", "fake"},
                {"name", "Fake"},
                {"baseUrl", server_.url(fake_llm::wire_base(wire))},
                {"apiKey", "sk-e2e-secret-0123456789"},
                {"model", "fake-model"},
                {"models", {"fake-model", "fake-vision"}},
                {"modelCaps", json::array({{{"id", "fake-vision"}, {"multimodal", true}}})},
                {"isDefault", true},
                {"apiStyle", fake_llm::wire_style(wire)}};
    auto saved = request("command.invoke", {{"command", "save_provider"}, {"args", {{"provider", provider}}}});
    ASSERT_TRUE(saved.contains("result")) << saved.dump();
  }

  std::vector<std::string> sidecar_phases(const std::vector<json>& events) {
    std::vector<std::string> details;
    for (const auto& e : events) {
      const auto& payload = e["params"]["payload"];
      if (payload.value("type", "") == "run_phase" && payload.value("phase", "") == "vision_sidecar") {
        details.push_back(payload.value("detail", ""));
      }
    }
    return details;
  }

  std::vector<json> bodies_on(const std::string& path) {
    std::vector<json> bodies;
    for (const auto& r : server_.requests()) {
      if (r.path == path) bodies.push_back(json::parse(r.body));
    }
    return bodies;
  }

  fake_llm::FakeLlmServer server_;
};

TEST_F(VisionSidecarRuns, AnImageForAModelWithoutVisionArrivesAsItsDescription) {
  const Wire wire = Wire::chat;
  const std::string path = fake_llm::wire_path(wire);
  server_.script(path, {fake_llm::wire_text_reply(wire, {std::string(kEvidence)}),
                        fake_llm::wire_text_reply(wire, {"It is a red ", "square."})});
  save_provider_with_vision_model(wire);

  const std::string image_path = data_dir_.path() + "/red.png";
  const std::string png = red_square_png();
  std::ofstream(image_path, std::ios::binary) << png;
  const std::string session = create_session();
  const std::string run_id = "vision-sidecar-run";
  json context{{"sessionId", session},
               {"runId", run_id},
               {"modelSelection", {{"providerId", "fake"}, {"modelId", "fake-model"}}},
               {"attachments", json::array({{{"path", image_path}, {"name", "red.png"}, {"kind", "image"},
                                             {"size", png.size()}}})}};
  const auto started = start_run("what is in the picture?", context);
  ASSERT_EQ(started["result"], json({{"runId", run_id}})) << started.dump();
  const auto events = collect_until_done(run_id);

  const std::vector<std::string> details = sidecar_phases(events);
  // Later requests of the run (the loop may sample again) reuse the description.
  ASSERT_GE(details.size(), 2u) << core_->stderr_text();
  EXPECT_EQ(details[0], "source=user;state=started");
  EXPECT_EQ(details[1], "vision_sidecar=1;source=user;pick=fake-vision;provider=fake;state=completed");
  for (std::size_t i = 2; i < details.size(); ++i) {
    EXPECT_EQ(details[i], "vision_sidecar=1;source=user;pick=fake-vision;provider=fake;state=reuse");
  }

  const std::vector<json> bodies = bodies_on(path);
  ASSERT_EQ(bodies.size(), details.size());
  EXPECT_EQ(bodies[0]["model"], "fake-vision");
  EXPECT_NE(bodies[0].dump().find("data:image/png;base64,"), std::string::npos);
  EXPECT_NE(bodies[0].dump().find("what is in the picture?"), std::string::npos);
  for (std::size_t i = 1; i < bodies.size(); ++i) {
    EXPECT_EQ(bodies[i]["model"], "fake-model");
    const std::string main_request = bodies[i].dump();
    EXPECT_EQ(main_request.find("data:image"), std::string::npos);
    EXPECT_NE(main_request.find("[视觉理解 · 用户图片 · fake-vision]"), std::string::npos) << main_request;
    EXPECT_NE(main_request.find("摘要：a red square"), std::string::npos);
  }

  const auto messages = result_of("session.messages", {{"sessionId", session}});
  EXPECT_NE(messages.dump().find("It is a red square."), std::string::npos);
}

// A workspace image that read_file attached reaches the next request as the
// side-car's description of a tool image.
TEST_F(VisionSidecarRuns, AnImageReadByAToolIsDescribedForTheNextRequest) {
  const Wire wire = Wire::chat;
  const std::string path = fake_llm::wire_path(wire);
  const std::string image_path = data_dir_.path() + "/tool-red.png";
  std::ofstream(image_path, std::ios::binary) << red_square_png();
  server_.script(path, {fake_llm::wire_tool_call_reply(wire, "call_r", "read_file", {{"path", image_path}}),
                        fake_llm::wire_text_reply(wire, {std::string(kEvidence)}),
                        fake_llm::wire_text_reply(wire, {"The file shows a red square."})});
  save_provider_with_vision_model(wire);
  const std::string session = create_session();
  const std::string run_id = "vision-tool-image-run";
  json context{{"sessionId", session},
               {"runId", run_id},
               {"modelSelection", {{"providerId", "fake"}, {"modelId", "fake-model"}}}};
  ASSERT_TRUE(start_run("look at the image file", context).contains("result"));
  const auto events = collect_until_done(run_id);
  const std::vector<std::string> details = sidecar_phases(events);
  ASSERT_EQ(details, (std::vector<std::string>{"vision_sidecar=1;source=tool;pick=fake-vision;provider=fake;n=1"}))
      << core_->stderr_text();
  const std::vector<json> bodies = bodies_on(path);
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_EQ(bodies[1]["model"], "fake-vision");
  EXPECT_NE(bodies[1].dump().find("data:image/png;base64,"), std::string::npos);
  const std::string after_tool = bodies[2].dump();
  EXPECT_EQ(after_tool.find("data:image"), std::string::npos);
  EXPECT_NE(after_tool.find("[视觉理解 · 工具截图 · fake-vision]"), std::string::npos) << after_tool;
}

}  // namespace
}  // namespace tolvane::e2e
