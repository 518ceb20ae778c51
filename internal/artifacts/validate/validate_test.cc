#include "internal/artifacts/validate/validate.h"

#include <gtest/gtest.h>

#include <string>

namespace rorara::artifacts::validate {
namespace {

std::string reasonOf(const Error& err) {
  if (const auto* p = As<PathError>(err)) return p->reason;
  if (const auto* f = As<FieldError>(err)) return f->field + ": " + f->reason;
  if (const auto* l = As<LimitError>(err)) return l->limit;
  return err ? "?" + err.text() : "";
}

TEST(ValidateIDs, FormsAndRefusals) {
  auto id = NewID();
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(ValidID(*id));
  EXPECT_EQ(id->size(), 36u);
  EXPECT_FALSE(ValidID("art_" + std::string(32, 'A')));
  EXPECT_FALSE(ValidID("art_" + std::string(31, 'a')));
  EXPECT_FALSE(ValidID("art_" + std::string(33, 'a')));
  auto thr = NewThreadID();
  ASSERT_TRUE(thr.ok());
  EXPECT_FALSE(ValidID(*thr));
  EXPECT_TRUE(ValidThreadID(*thr));
}

TEST(ValidateText, RulesInOrder) {
  EXPECT_EQ(CheckText("a\tb\nc", true), "");
  EXPECT_EQ(CheckText("a\rb", true), "contains a control character (U+000D)");
  EXPECT_EQ(CheckText("a\tb", false), "contains a tab or line break in single-line text (U+0009)");
  EXPECT_EQ(CheckText("e\u0301\u0301\u0301\u0301", true), "");
  EXPECT_EQ(CheckText("e\u0301\u0301\u0301\u0301\u0301", true),
            "has more than 4 combining marks on one character");
  EXPECT_EQ(CheckText("\uFE0F", true), "");
  EXPECT_EQ(CheckText("\uFE0D", true), "contains an invisible or blank character (U+FE0D)");
  EXPECT_EQ(CheckText("\u200B", true), "contains a format character (U+200B)");
  EXPECT_EQ(CheckText("\xff", true), "is not valid UTF-8");
}

TEST(ValidateText, TitlesIconsBodiesNames) {
  std::string title;
  for (int i = 0; i < 119; ++i) title += "a";
  title += "\u200B";
  EXPECT_FALSE(CheckTitle(title));
  EXPECT_EQ(reasonOf(CheckTitle("a\nb")),
            "title: contains a control character or a text direction override");
  EXPECT_EQ(reasonOf(CheckTitle("a\u202Eb")),
            "title: contains a control character or a text direction override");
  EXPECT_EQ(reasonOf(CheckTitle("  ")), "title: is required");
  Error icon = CheckIcon("Chart");
  EXPECT_EQ(icon.text(),
            "artifact icon: must be one of chart, doc, code, map, table, image, slides, list, "
            "form, calendar, dashboard, diagram, note, report, game, tool, page, timeline, "
            "checklist, gallery, music, video, chat, other");
  EXPECT_EQ(reasonOf(CheckCommentBody(std::string(8193, '\r'))),
            "body: is 8193 bytes, more than 8192");
  EXPECT_FALSE(CheckCommentBody(std::string(8192, 'x')));
  std::string n41(41, 'n');
  EXPECT_EQ(reasonOf(CheckAuthorName("viewer", n41, "")),
            "author.name: is 41 characters, more than 40");
  EXPECT_FALSE(CheckAuthorName("viewer", n41.substr(1), ""));
  EXPECT_FALSE(CheckAuthorName("agent", n41, ""));
  EXPECT_EQ(reasonOf(CheckAuthorName("viewer", "y\u03BFu", "")), "author.name: is a reserved name");
  EXPECT_EQ(reasonOf(CheckAuthorName("viewer", "O W N E R", "")),
            "author.name: is a reserved name");
  EXPECT_FALSE(CheckAuthorName("agent", "agent", ""));
  EXPECT_EQ(reasonOf(CheckAuthorName("viewer", "Sam ", "")),
            "author.name: must not start or end with white space");
}

TEST(ValidatePaths, Reasons) {
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::string ext =
      "has an extension outside the allowed web types (html, js, mjs, css, json, svg, png, jpg, "
      "jpeg, gif, webp, woff2, txt)";
  std::string seg200(195, 's');
  const Case cases[] = {
      {"", "is empty"},
      {"page.htm", ext},
      {"README", ext},
      {"font.woff", ext},
      {"a//b.html", "has an empty segment"},
      {"a/", "has an empty segment"},
      {"./a.html", "has a . or .. segment"},
      {".hidden/a.css", "has a segment starting with a dot"},
      {"a./b.css", "has a segment ending in a dot or a space"},
      {"a%20b.html", "contains %, which is refused so nothing can be percent-decoded"},
      {"a\\b.html", "uses a backslash; separate folders with /"},
      {"a#b.html", "contains a character that is not allowed in a file name: #"},
      {"con.html", "uses a reserved device name: con"},
      {"Aux/x.css", "uses a reserved device name: Aux"},
      {"com10.html", ""},
      {"console.html", ""},
      {"/a.html", "must be relative, not start with /"},
      {"a/b/c/d/e/f/g/h/i.html", "has more than 8 segments"},
      {seg200 + "x.html", "has a segment longer than 200 bytes"},
      {std::string(253, 'a') + ".css", "is longer than 256 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(pathReason(c.path), c.reason) << c.path;
  EXPECT_EQ(*MediaType("app/Main.JS"), "text/javascript; charset=utf-8");
  // 256 bytes in 8 segments passes.
  std::string ok;
  for (int i = 0; i < 7; ++i) ok += std::string(31, 'a') + "/";
  ok += std::string(256 - ok.size() - 5, 'b') + ".html";
  ASSERT_EQ(ok.size(), 256u);
  EXPECT_EQ(pathReason(ok), "");
}

TEST(ValidateVersion, ClashesDocumentAndLimits) {
  Limits lim = DefaultLimits();
  auto reason = [&](std::vector<File> files, std::string doc = "") {
    return reasonOf(lim.CheckVersion(files, doc));
  };
  EXPECT_EQ(reason({{"Index.html", ""}, {"index.HTML", ""}}),
            "is in the version twice (paths are compared without case)");
  EXPECT_EQ(reason({{"index.html", ""}, {"index.html/b.css", ""}}),
            "is inside a folder that is also a file");
  EXPECT_EQ(reason({{"index.html/b.css", ""}, {"index.html", ""}}),
            "is both a file and the folder of another file");
  EXPECT_EQ(reason({{"a.html", ""}}), "is missing; a version needs the HTML document it opens on");
  EXPECT_EQ(reason({{"index.html", ""}}, "Index.html"),
            "is missing; a version needs the HTML document it opens on");
  EXPECT_EQ(reason({{"index.html", ""}, {"a.css", ""}}, "a.css"),
            "is not an HTML document, so a version cannot open on it");
  std::vector<File> many(201, File{"bad\\", ""});
  EXPECT_EQ(reason(many), "version_files");
  std::vector<File> big = {{"index.html", std::string(kMaxVersionBytes, 'x')}};
  EXPECT_EQ(reason(big), "");
  big[0].data.push_back('x');
  EXPECT_EQ(reason(big), "version_bytes");
  EXPECT_EQ(URL("art_x"), std::string(kViewerBase) + "/artifact/art_x");
}

}  // namespace
}  // namespace rorara::artifacts::validate
