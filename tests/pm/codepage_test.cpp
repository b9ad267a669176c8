// Code page 437 at the layer's edge: every byte round-trips, the glyphs are
// the IBM PC ones (control bytes included), and what has no form becomes "?".
#include <gtest/gtest.h>

#include <QString>
#include <string>

#include "pm/pm_internal.h"

namespace {

TEST(CodePage, AllBytesRoundTripUnchanged) {
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  QString u = pm::fromCp437(all.c_str());
  ASSERT_EQ(u.size(), 255);
  EXPECT_EQ(pm::toCp437(u), all);
  // Every byte has its own glyph: no two bytes show the same.
  for (int i = 0; i < u.size(); ++i)
    for (int j = i + 1; j < u.size(); ++j) ASSERT_NE(u[i], u[j]) << i + 1 << " " << j + 1;
}

TEST(CodePage, GlyphsOfTheIbmPcSet) {
  struct Case {
    unsigned char byte;
    char16_t glyph;
  } cases[] = {
      {0x01, 0x263A}, {0x0D, 0x266A}, {0x1F, 0x25BC}, {0x41, 'A'},    {0x7F, 0x2302},
      {0x80, 0x00C7}, {0x9E, 0x20A7}, {0xB3, 0x2502}, {0xC4, 0x2500}, {0xDB, 0x2588},
      {0xE1, 0x00DF}, {0xE6, 0x00B5}, {0xF9, 0x2219}, {0xFA, 0x00B7}, {0xFF, 0x00A0},
  };
  for (const Case& c : cases) {
    char s[2] = {static_cast<char>(c.byte), 0};
    EXPECT_EQ(pm::fromCp437(s), QString(QChar(c.glyph))) << int(c.byte);
  }
  EXPECT_EQ(pm::fromCp437("ab\0cd", 5).size(), 5);  // an explicit length is taken as given
  EXPECT_EQ(pm::fromCp437(nullptr), QString());
}

TEST(CodePage, CharactersWithoutAFormBecomeQuestionMarks) {
  struct Case {
    const char* utf8;
    std::string cp437;
  } cases[] = {
      {"\u20AC", "?"},                 // euro sign
      {"a\u0101b", "a?b"},             // a with macron
      {"\U0001F600", "?"},             // one character beyond the BMP is one "?"
      {"\u00FCber", "\x81" "ber"},     // ü has a form
      {"\u03B2\u03BC\u2126", "\xE1\xE6\xEA"},  // beta, mu and the ohm sign read as their glyphs
      {"\r\n\t", "\r\n\t"},            // control characters keep their bytes
  };
  for (const Case& c : cases) EXPECT_EQ(pm::toCp437(QString::fromUtf8(c.utf8)), c.cp437) << c.utf8;
}

}  // namespace
