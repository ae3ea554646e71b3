#include <gtest/gtest.h>

#include <hadrel_agent_core/context/document_append_guard.hpp>
#include <hadrel_agent_core/sandbox/text_cut.hpp>

namespace hadrel::agent_core {
namespace {

TEST(DocumentAppendGuard, RefusesAppendsBehindClosedDocuments) {
  struct Case {
    std::string path;
    std::string existing;
    std::string appended;
    std::string prefix;  // empty: allowed
  };
  const Case cases[] = {
      {"p.HTML", "<html><body></body></HTML>", "<p>x</p>", "WRITE_GUARD:拒绝追加：p.HTML 已经包含 </html>"},
      {"p.html", "<html><body>", "<p>x</p>", ""},
      {"p.html", "<html></html>", "  \n", ""},
      {"i.svg", "<svg></svg>", "<g/>", "WRITE_GUARD:拒绝追加：i.svg 已经包含 </svg>。"},
      {"d.json", " {\"a\": 1}\n", ",\"b\":2}", "WRITE_GUARD:拒绝追加：d.json 已经是完整 JSON"},
      {"d.json", "{\"a\": 1,", "\"b\":2}", ""},
      {"n.txt", "</html>", "more", ""},
  };
  for (const Case& c : cases) {
    auto refusal = guard_closed_document_append(c.path, c.existing, c.appended);
    if (c.prefix.empty()) {
      EXPECT_FALSE(refusal) << c.path << ": " << *refusal;
    } else {
      ASSERT_TRUE(refusal) << c.path;
      EXPECT_TRUE(refusal->starts_with(c.prefix)) << *refusal;
    }
  }
}

TEST(DocumentAppendGuard, HtmlBodyWarningAndSpreadsheets) {
  EXPECT_TRUE(html_body_warning("a.html", "<html><body>\n </body></html>"));
  EXPECT_FALSE(html_body_warning("a.html", "<html><body>x</body></html>"));
  EXPECT_FALSE(html_body_warning("a.html", "<html><body>"));
  EXPECT_FALSE(html_body_warning("a.txt", "<html><body></body></html>"));
  EXPECT_TRUE(is_spreadsheet_path("/x/T.XLSM"));
  EXPECT_FALSE(is_spreadsheet_path("t.ods"));
}

TEST(TextCut, CutsAtACharacterBoundaryWithTheNotice) {
  EXPECT_EQ(cut_text_with_notice("short", 10), "short");
  EXPECT_EQ(cut_text_with_notice("abcdef", 4), "abcd\n…[输出过长，已截断 4 字节]");
  // "你" is three bytes: a limit inside it keeps the characters before it.
  EXPECT_EQ(cut_text_with_notice("a你好", 3, std::string_view(" [{n}]")), "a [1]");
  EXPECT_EQ(cut_text_with_notice("abcdef", 2, std::string_view("")), "ab");
}

}  // namespace
}  // namespace hadrel::agent_core
