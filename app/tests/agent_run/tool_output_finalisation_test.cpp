#include <hadrel_lib/agent/run/tool_output_finalisation.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <hadrel_agent_core/context/output_receipt.hpp>

namespace hadrel::app::agent_run {
namespace tool_output_finalisation_test {

FinalizeResult finalize(FinalizeInput input, SearchFreshness& freshness) {
  agent_core::TurnOutputBudget budget;
  FinalizeContext context;
  context.retrieval = RetrievalSetting::off;
  context.run_id = "r1";
  return finalize_tool_output(input, context, budget, freshness);
}

FinalizeInput search_result(std::string text, bool is_error = false) {
  FinalizeInput input;
  input.tool_name = "web_search";
  input.call_id = "c1";
  input.text = std::move(text);
  input.is_error = is_error;
  return input;
}

bool has_note(const FinalizeResult& result) { return result.text.ends_with(std::string("\n\n") + std::string(kSearchFreshnessNote)); }

TEST(SearchFreshnessWatch, NoteOnceAfterFiveNonFreshAndAgainAfterAFreshOne) {
  SearchFreshness freshness;
  freshness.web_search_calls = 0;
  std::vector<bool> notes;
  for (int i = 0; i < 6; ++i) notes.push_back(has_note(finalize(search_result("hits\noutcome: ok_stale\n"), freshness)));
  EXPECT_EQ(notes, (std::vector<bool>{false, false, false, false, true, false}));
  EXPECT_EQ(freshness.web_search_calls, 6u);

  auto fresh = finalize(search_result("hits\noutcome: ok_fresh"), freshness);
  EXPECT_FALSE(has_note(fresh));
  EXPECT_EQ(fresh.freshness, SearchFreshnessKind::fresh);
  EXPECT_EQ(freshness.non_fresh_in_a_row, 0u);
  notes.clear();
  for (int i = 0; i < 5; ++i) notes.push_back(has_note(finalize(search_result("outcome: ok_empty"), freshness)));
  EXPECT_EQ(notes, (std::vector<bool>{false, false, false, false, true}));
}

TEST(SearchFreshnessWatch, KindOfTheOutcomeLine) {
  const std::vector<std::tuple<std::string, bool, SearchFreshnessKind>> cases = {
      {"a\noutcome: ok_fresh  \r\n", false, SearchFreshnessKind::fresh},
      {"outcome: ok_stale", false, SearchFreshnessKind::stale},
      {"x\noutcome: ok_empty\n", false, SearchFreshnessKind::empty},
      {"outcome: ok_fresh", true, SearchFreshnessKind::other},  // errors are not read
      {"outcome: ok_fresh\nmore", false, SearchFreshnessKind::other},
  };
  for (const auto& [text, is_error, kind] : cases) {
    SearchFreshness freshness;
    auto result = finalize(search_result(text, is_error), freshness);
    EXPECT_EQ(result.freshness, kind) << text;
    EXPECT_EQ(result.raw_search_text, text);
  }
  SearchFreshness untouched;
  FinalizeInput other;
  other.tool_name = "read_file";
  other.text = "outcome: ok_stale";
  EXPECT_FALSE(finalize(other, untouched).freshness);
  EXPECT_FALSE(untouched.web_search_calls);
}

FinalizeInput fetch_window(std::string text, bool complete, std::optional<std::uint64_t> next) {
  FinalizeInput input;
  input.tool_name = "web_fetch";
  input.call_id = "c1";
  input.text = std::move(text);
  SnapshotWindow window;
  window.next_offset = next;
  window.snapshot_id = "snap";
  window.content_hash = "hash";
  window.total_chars = 9000;
  window.offset = 100;
  window.end = 200;
  window.format = "markdown";
  window.mode = "article";
  window.complete = complete;
  input.window = window;
  return input;
}

TEST(WebWindowContinuation, AddedOnlyForACutOrIncompleteWindow) {
  SearchFreshness freshness;
  auto plain = finalize(fetch_window("short page", true, std::nullopt), freshness);
  EXPECT_EQ(plain.text, "short page");

  auto incomplete = finalize(fetch_window("short page", false, 200), freshness);
  auto receipt = agent_core::parse_output_receipt(incomplete.text);
  ASSERT_TRUE(receipt) << incomplete.text;
  ASSERT_TRUE(receipt->continuation);
  const auto& c = *receipt->continuation;
  EXPECT_EQ(c["kind"], "webSnapshot");
  EXPECT_EQ(c["bodyOmitted"], true);
  EXPECT_EQ(c["resumeOffset"], 100);
  EXPECT_EQ(c["nextOffset"], 200);
  EXPECT_EQ(c["offsetUnit"], "unicodeCodepoints");
  EXPECT_EQ(receipt->coverage, "head-tail-preview");
  EXPECT_EQ(receipt->original_bytes, std::string("short page").size());
  EXPECT_TRUE(incomplete.text.starts_with("short page\n[正文窗口已按预算投影；"));

  auto cut = finalize(fetch_window(std::string(100000, 'x'), true, std::nullopt), freshness);
  auto cut_receipt = agent_core::parse_output_receipt(cut.text);
  ASSERT_TRUE(cut_receipt && cut_receipt->continuation) << cut.text.substr(cut.text.size() - 400);
  EXPECT_EQ((*cut_receipt->continuation)["bodyOmitted"], true);
  EXPECT_EQ((*cut_receipt->continuation)["resumeOffset"], 100);
  // One receipt: the projection's own was replaced.
  EXPECT_EQ(cut.text.find(agent_core::kReceiptMarker), cut.text.rfind(agent_core::kReceiptMarker));

  auto failed = fetch_window("error text", false, 200);
  failed.is_error = true;
  EXPECT_EQ(finalize(failed, freshness).text, "error text");
}

TEST(WebWindowContinuation, LeftOutAboveItsSizeLimit) {
  SearchFreshness freshness;
  // Size the snapshot id so that the continuation object has exactly the wanted length.
  auto base = fetch_window("page", false, 200);
  base.window->snapshot_id.clear();
  auto receipt = agent_core::parse_output_receipt(finalize(base, freshness).text);
  ASSERT_TRUE(receipt && receipt->continuation);
  const std::size_t without_id = receipt->continuation->dump().size();
  for (const auto& [bytes, added] :
       std::vector<std::pair<std::size_t, bool>>{{kContinuationLimit, true}, {kContinuationLimit + 1, false}}) {
    auto input = fetch_window("page", false, 200);
    input.window->snapshot_id = std::string(bytes - without_id, 'i');
    auto result = finalize(input, freshness);
    EXPECT_EQ(agent_core::parse_output_receipt(result.text).has_value(), added) << bytes;
  }
}

TEST(CallArguments, OutputPath) {
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"write_file", R"({"path":" a/b.txt "})", "a/b.txt"},
      {"write_file", R"({"outputPath":"x"})", "x"},
      {"write_file", R"({"path":3,"outputPath":"x"})", std::nullopt},
      {"image_generate", R"({"output":"img.png"})", "img.png"},
      {"file_convert", R"({"output":3})", "outputs/"},
      {"file_convert", R"({"outDir":"o"})", "o"},
      {"file_convert", "not json at all", "outputs/"},
      {"office_patch", R"({"path":"/tmp/a/Report.XLSM"})", "outputs/Report-edited.xlsx"},
      {"office_patch", R"({"path":"deck.pps","output":"  "})", "outputs/deck-edited.pptx"},
      {"office_patch", R"({"path":"notes"})", "outputs/notes-edited.docx"},
      {"office_patch", R"({"output":"o.docx"})", "o.docx"},
      {"office_patch", "{}", "outputs/"},
      {"doc_to_images", R"({"outDir":"pages"})", "pages"},
      {"extract_page_images", R"({"download":true})", "work/page-images"},
      {"extract_page_images", R"({"download":true,"output_dir":"imgs"})", "imgs"},
      {"extract_page_images", R"({"download":false,"output_dir":"imgs"})", std::nullopt},
      {"extract_page_images", R"({"output_dir":"imgs"})", std::nullopt},
      {"read_file", R"({"path":"a"})", std::nullopt},
  };
  for (const auto& [tool, arguments, path] : cases) EXPECT_EQ(call_output_path(tool, arguments), path) << tool << arguments;
}

TEST(CallArguments, SkillName) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"name":"office-docx"})", "office-docx"},
      {R"({"skillId":"pdf"})", "pdf"},
      {R"({"skill_id":"x"})", "x"},
      {R"({"name":"","skill_id":"x"})", std::nullopt},
      {R"({"name":7})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& [arguments, name] : cases) EXPECT_EQ(call_skill_name(arguments), name) << arguments;
}

}  // namespace tool_output_finalisation_test
}  // namespace hadrel::app::agent_run
