#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace rorara {
namespace {

TEST(DecodeRuneTest, AcceptsValidAndConsumesOneByteOnError) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\u00e9x", 0xE9, 2},
      {"\u20ac", 0x20AC, 3},
      {"\U0001f600", 0x1F600, 4},
      {"\U0010ffff", 0x10FFFF, 4},
      {"\ufffd", 0xFFFD, 3},  // an encoded replacement character is valid
      {"\x80", kRuneError, 1},
      {"\xc0\x80", kRuneError, 1},          // overlong NUL
      {"\xc1\xbf", kRuneError, 1},          // overlong
      {"\xe0\x80\x80", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xf0\x80\x80\x80", kRuneError, 1},  // overlong
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},      // truncated
      {"\xe2\x28\xa1", kRuneError, 1},  // bad continuation
      {"\xf0\x9f\x98", kRuneError, 1},  // truncated four-byte form
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, EncodeValidateRepairCountClip) {
  for (char32_t r : {U'a', U'\u00e9', U'\u20ac', U'\U0001f600', U'\U0010ffff'}) {
    std::string s = EncodeRune(r);
    EXPECT_TRUE(ValidUTF8(s));
    EXPECT_EQ(DecodeRune(s).rune, r);
    EXPECT_EQ(DecodeRune(s).size, s.size());
  }
  EXPECT_EQ(EncodeRune(0xD800), "\ufffd");
  EXPECT_EQ(EncodeRune(0x110000), "\ufffd");

  const std::string bad =
      "a\xff"
      "b\xe2\x82"
      "c\xed\xa0\x80";
  EXPECT_FALSE(ValidUTF8(bad));
  EXPECT_TRUE(ValidUTF8("plain \u00e9 \U0001f600"));
  // One replacement per bad byte; the collapsing form gives one per run.
  EXPECT_EQ(ToValidUTF8(bad),
            "a\ufffd"
            "b\ufffd\ufffd"
            "c\ufffd\ufffd\ufffd");
  EXPECT_EQ(ToValidUTF8Runs(bad, "?"), "a?b?c?");
  EXPECT_EQ(ToValidUTF8Runs(bad, ""), "abc");
  EXPECT_EQ(ToValidUTF8("ok \u20ac"), "ok \u20ac");

  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("a\xff\u00e9\U0001f600"), 4u);
  EXPECT_EQ(RuneCount(bad), 9u);

  EXPECT_EQ(ClipRunes("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(ClipRunes("h\u00e9llo", 0), "");
  EXPECT_EQ(ClipRunes("h\u00e9llo", 99), "h\u00e9llo");
  EXPECT_EQ(ClipRunes("\xff\xff"
                      "ab",
                      3),
            "\xff\xff"
            "a");

  EXPECT_EQ(ClipBytes("h\u20acllo", 1), "h");
  EXPECT_EQ(ClipBytes("h\u20acllo", 2), "h");  // never half of the euro sign
  EXPECT_EQ(ClipBytes("h\u20acllo", 3), "h");
  EXPECT_EQ(ClipBytes("h\u20acllo", 4), "h\u20ac");
  EXPECT_EQ(ClipBytes("ab\xe2\x82", 3), "ab\xe2");  // a broken sequence is bytes
  EXPECT_EQ(ClipBytes("abc", 3), "abc");
}

TEST(UnicodeTest, CategoriesAndProperties) {
  EXPECT_TRUE(IsCategory(0xAD, "Cf"));
  EXPECT_TRUE(IsCategory(0x200B, "Cf"));
  EXPECT_TRUE(IsCategory(0xAD, "C"));
  EXPECT_TRUE(IsCategory('A', "Lu"));
  EXPECT_TRUE(IsCategory('A', "L"));
  EXPECT_FALSE(IsCategory('a', "Lu"));
  EXPECT_FALSE(IsCategory('a', "No such category"));
  EXPECT_FALSE(IsCategory(0x110000, "Cn"));
  EXPECT_TRUE(IsCategory(0x378, "Cn"));  // unassigned
  EXPECT_TRUE(IsCategory(0xE000, "Co"));
  EXPECT_TRUE(IsCategory('a', "LC"));  // a two-letter class, not a single category
  EXPECT_TRUE(IsCategory('a', "Lowercase_Letter"));
  EXPECT_FALSE(IsCategory('a', "Zz"));

  EXPECT_TRUE(HasProperty(0xFE0F, "Variation_Selector"));
  EXPECT_TRUE(HasProperty(0x115F, "Other_Default_Ignorable_Code_Point"));
  EXPECT_FALSE(HasProperty(0x200B, "Other_Default_Ignorable_Code_Point"));  // Cf, not "other"
  // Our own table agrees with the derived property: every such rune is default ignorable,
  // and 3776 of them, as Unicode 15.0 counts.
  size_t odi = 0;
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    if (!HasProperty(r, "Other_Default_Ignorable_Code_Point")) continue;
    ++odi;
    EXPECT_TRUE(HasProperty(r, "Default_Ignorable_Code_Point")) << std::hex << uint32_t(r);
  }
  EXPECT_EQ(odi, 3776u);
  EXPECT_TRUE(HasProperty(0x2028, "White_Space"));
  EXPECT_FALSE(HasProperty('a', "Variation_Selector"));
  EXPECT_FALSE(HasProperty('a', "Not_A_Property"));
  EXPECT_FALSE(HasProperty('a', "General_Category"));  // not a binary property

  struct Case {
    char32_t r;
    bool print, graphic, space, letter, control;
  };
  const Case cases[] = {
      {U' ', true, true, true, false, false},
      {U'a', true, true, false, true, false},
      {U'\t', false, false, true, false, true},
      {0x85, false, false, true, false, true},
      {0x7F, false, false, false, false, true},
      {0xA0, false, true, true, false, false},
      {0x3000, false, true, true, false, false},  // ideographic space
      {0x2028, false, false, true, false, false},
      {0xAD, false, false, false, false, false},
      {0x301, true, true, false, false, false},  // combining acute
      {0x1F600, true, true, false, false, false},
      {0x1FAE8, true, true, false, false, false},  // new in Unicode 15
      {0xE000, false, false, false, false, false},
      {0x10FFFF, false, false, false, false, false},
      {0x110000, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << uint32_t(c.r);
    EXPECT_EQ(IsGraphic(c.r), c.graphic) << std::hex << uint32_t(c.r);
    EXPECT_EQ(IsSpace(c.r), c.space) << std::hex << uint32_t(c.r);
    EXPECT_EQ(IsLetter(c.r), c.letter) << std::hex << uint32_t(c.r);
    EXPECT_EQ(IsControl(c.r), c.control) << std::hex << uint32_t(c.r);
  }
}

TEST(UnicodeTest, TrimSpaceTakesWhiteSpaceRunesFromBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\n a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\u3000\u00a0x\u2003"), "x");
  EXPECT_EQ(TrimSpace("\u200bx\u200b"), "\u200bx\u200b") << "not White_Space";
  EXPECT_EQ(TrimSpace("\xff \xe3\x80"), "\xff \xe3\x80") << "bad bytes are kept";
  EXPECT_EQ(TrimSpace(" \n"), "");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(UnicodeTest, SplitAndASCIIFolding) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("a\nb\n", '\n'), (V{"a", "b", ""}));
  EXPECT_EQ(Split("", '\n'), (V{""}));
  EXPECT_EQ(Split(std::string_view("x\0\0y", 4), '\0'), (V{"x", "", "y"}));
  EXPECT_TRUE(EqualFoldASCII("GitHub.COM", "github.com"));
  EXPECT_FALSE(EqualFoldASCII("github.co", "github.com"));
  EXPECT_FALSE(EqualFoldASCII("\u00c9", "\u00e9")) << "ASCII letters only";
}

TEST(UnicodeTest, CaseFoldingAndNormalisation) {
  EXPECT_EQ(FoldRune('A'), U'a');
  EXPECT_EQ(FoldRune(0x212A), U'k');       // Kelvin sign
  EXPECT_EQ(FoldRune(0x3C2), U'\u03c3');   // final sigma folds, ...
  EXPECT_EQ(LowerRune(0x3C2), U'\u03c2');  // ... but is already lower case
  EXPECT_EQ(FoldRune(0xDF), U'\u00df');    // no simple folding for sharp s
  EXPECT_EQ(FoldRune(0x1E9E), U'\u00df');
  EXPECT_EQ(FoldCaseSimple("Stra\u00dfe \u212a\xff"), "stra\u00dfe k\xff");
  EXPECT_EQ(FoldCaseFull("Stra\u00dfe"), "strasse");
  EXPECT_EQ(FoldCaseFull("A\xff"), "a\ufffd");
  EXPECT_EQ(ToLower("\u00c0B\u0130\xff"), "\u00e0bi\xff");  // İ lowers to plain i simply

  EXPECT_EQ(NormalizeNFKC("\ufb01"), "fi");
  EXPECT_EQ(NormalizeNFKC("\u2460"), "1");
  EXPECT_EQ(NormalizeNFKC("\uff21\uff42"), "Ab");
  EXPECT_EQ(NormalizeNFKC("e\u0301"), "\u00e9");
  EXPECT_EQ(NormalizeNFKC("\u212b"), "\u00c5");
  EXPECT_EQ(NormalizeNFKC("a\xff"), "a\ufffd");
}

TEST(TextTest, TrimSpaceTrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace(" \t\u3000a b\u2028\n"), "a b");
  EXPECT_EQ(TrimSpace("\u200ba\u200b"), "\u200ba\u200b");  // not white space
  EXPECT_EQ(TrimSpace(" \xFF "), "\xFF");
  EXPECT_EQ(TrimSpace(" \u0085 "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

}  // namespace
}  // namespace rorara
