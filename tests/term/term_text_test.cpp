// What the terminal monitor shows, without a terminal: its command line,
// the code page on the way to the screen and back, the columns.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "term/term.h"

namespace {

struct Parsed {
  int result;
  TermOptions opts;
  std::string why;
};

Parsed Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "kestrix2-term");
  Parsed p{};
  char why[200] = "";
  p.result = ParseTermOptions(int(args.size()), args.data(), &p.opts, why, sizeof why);
  p.why = why;
  return p;
}

TEST(TermOptions, ReadsTheOverridesAndRefusesTheRest) {
  Parsed p = Parse({"--file", "/srv/bbs/usernet.dat", "--interval", "250", "--no-color", "--no-clock", "--lines"});
  ASSERT_EQ(p.result, TERM_RUN);
  EXPECT_STREQ(p.opts.file, "/srv/bbs/usernet.dat");
  EXPECT_EQ(p.opts.intervalMs, 250);
  EXPECT_TRUE(p.opts.noColor);
  EXPECT_TRUE(p.opts.noClock);
  EXPECT_TRUE(p.opts.lineMode);

  // The = forms the simulator takes too.
  Parsed joined = Parse({"--file=/srv/bbs/usernet.dat", "--interval=300"});
  ASSERT_EQ(joined.result, TERM_RUN);
  EXPECT_STREQ(joined.opts.file, "/srv/bbs/usernet.dat");
  EXPECT_EQ(joined.opts.intervalMs, 300);
  EXPECT_FALSE(joined.opts.noColor || joined.opts.noClock || joined.opts.lineMode);

  EXPECT_EQ(Parse({"--interval", "5"}).opts.intervalMs, 100);  // the floor holds
  EXPECT_EQ(Parse({}).opts.intervalMs, 0);
  EXPECT_EQ(Parse({"--help"}).result, TERM_HELP);
  EXPECT_EQ(Parse({"-h", "--bogus"}).result, TERM_HELP);
  EXPECT_EQ(Parse({"--version"}).result, TERM_VERSION);

  const std::string longPath(150, 'p');
  struct Bad {
    std::vector<const char*> args;
    const char* why;
  } bad[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"usernet.dat"}, "unexpected argument usernet.dat"},
      {{"--file"}, "--file needs a value"},
      {{"--file", ""}, "--file: the path must have 1 to 149 characters"},
      {{"--file="}, "--file: the path must have 1 to 149 characters"},
      {{"--interval="}, nullptr},
      {{"--intervals=5"}, "unknown option --intervals=5"},
      {{"--file", longPath.c_str()}, nullptr},
      {{"--interval", "-5"}, nullptr},
      {{"--interval", "10x"}, nullptr},
      {{"--interval", "99999999999999"}, nullptr},
  };
  for (const Bad& b : bad) {
    Parsed q = Parse(b.args);
    EXPECT_EQ(q.result, TERM_BAD_OPTION) << b.args[0];
    if (b.why) {
      EXPECT_EQ(q.why, b.why);
    }
    EXPECT_FALSE(q.why.empty());
  }
}

// Control bytes never reach the terminal as control bytes: on UTF-8 they
// show their code page glyphs, elsewhere a question mark, as does any byte
// beyond ASCII.
TEST(TermCodePage, ShowsGlyphsAndNeverControlCharacters) {
  const char bytes[] = "A\x01\x1b\x0d\x7f\x81\xdb\xff";
  wchar_t utf8[8], ascii[8];
  Cp437ToTerminal(bytes, 8, utf8, true);
  Cp437ToTerminal(bytes, 8, ascii, false);
  const wchar_t expectUtf8[8] = {L'A', 0x263A, 0x2190, 0x266A, 0x2302, 0x00FC, 0x2588, 0x00A0};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(utf8[i], expectUtf8[i]) << i;
    EXPECT_EQ(ascii[i], i == 0 ? L'A' : L'?') << i;
  }
  for (int b = 1; b < 256; ++b) {
    char c = char(b);
    wchar_t w;
    Cp437ToTerminal(&c, 1, &w, true);
    EXPECT_GE(w, 0x20) << b;
    EXPECT_NE(w, 0x7F) << b;
    EXPECT_FALSE(w >= 0x80 && w < 0xA0) << b;
    if (b >= 0x20 && b != 0x7F) {
      EXPECT_EQ(TerminalToCp437(w), b) << b;
    }
  }
  EXPECT_EQ(TerminalToCp437(L'\t'), 0);
  EXPECT_EQ(TerminalToCp437(0x1b), 0);
  EXPECT_EQ(TerminalToCp437(0x20AC), 0);  // the euro sign has no form
}

NodeRecord Record(uint8_t flag, const char* name, const char* city, const char* op, const char* msg) {
  NodeRecord r{};
  r.statusFlag = flag;
  std::memcpy(r.name, name, std::min(std::strlen(name), sizeof r.name));
  std::memcpy(r.city, city, std::min(std::strlen(city), sizeof r.city));
  std::memcpy(r.operation, op, std::min(std::strlen(op), sizeof r.operation));
  std::memcpy(r.message, msg, std::min(std::strlen(msg), sizeof r.message));
  return r;
}

// Widths start at the headings, grow with what the board holds within the
// field's width and never shrink; scrolling hides whole columns after the
// node number until the message column ends on screen.
TEST(TermColumns, WidthsFitTheBoardAndScrollByColumns) {
  ColumnLayout l;
  InitColumns(&l, 20000);
  EXPECT_EQ(l.width[COL_NODE], 5);
  EXPECT_EQ(l.width[COL_STATUS], 6);
  WidenColumns(&l, Record('D', "JOHN DOE", "X", "", ""));
  EXPECT_EQ(l.width[COL_STATUS], 7);  // "In DOOR"
  EXPECT_EQ(l.width[COL_NAME], 8);
  EXPECT_EQ(l.width[COL_CITY], 4);    // the heading is wider
  std::string full(100, 'M');
  WidenColumns(&l, Record('0', "", "", "", full.c_str()));
  EXPECT_EQ(l.width[COL_STATUS], 12);  // "Node Offline"
  EXPECT_EQ(l.width[COL_MESSAGE], 81);
  WidenColumns(&l, Record(' ', "", "", "", ""));
  EXPECT_EQ(l.width[COL_STATUS], 16);  // "NoCaller (clear)"
  EXPECT_EQ(l.width[COL_NAME], 8);     // never narrower again

  int x = 5 + COLUMN_GAP;
  EXPECT_EQ(ColumnStart(l, COL_NODE, 2), 0);
  EXPECT_EQ(ColumnStart(l, COL_STATUS, 0), x);
  EXPECT_EQ(ColumnStart(l, COL_STATUS, 1), -1);
  EXPECT_EQ(ColumnStart(l, COL_NAME, 1), x);
  int total = ColumnStart(l, COL_MESSAGE, 0) + 81;
  EXPECT_EQ(MaxHiddenColumns(l, total), 0);
  EXPECT_EQ(MaxHiddenColumns(l, total - 1), 1);
  EXPECT_EQ(MaxHiddenColumns(l, 20), 4);

  char cell[100];
  EXPECT_EQ(CellText(COL_NODE, 12345, Record('A', "", "", "", ""), cell), 5u);
  EXPECT_STREQ(cell, "12345");
  std::string wide(26, 'N');
  EXPECT_EQ(CellText(COL_NAME, 1, Record('A', wide.c_str(), "", "", ""), cell), 26u);  // a field without its zero
  EXPECT_EQ(CellText(COL_STATUS, 1, Record(0xC8, "", "", "", ""), cell), 16u);
  EXPECT_STREQ(cell, "Unknown Flag 200");
}

TEST(TermColumns, RowStyles) {
  struct Case {
    uint8_t flag;
    RowStyle style;
  } cases[] = {{'0', ROW_DIM}, {' ', ROW_DIM}, {'P', ROW_ALERT}, {'C', ROW_ALERT}, {'D', ROW_NORMAL}, {'A', ROW_NORMAL}};
  for (const Case& c : cases) EXPECT_EQ(StyleOfFlag(c.flag), c.style) << c.flag;
}

}  // namespace
