// The dialogs' text rules and tables, without windows: number reading,
// time of day, the build stamp and the flag table against its template.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "dialogs/dialogs.h"
#include "resources/resources.h"

TEST(ParseDialogNumber, ReadsLikeTheNumericFields) {
  struct Case { const char* text; int32_t value; };
  const Case cases[] = {
      {"", 0},          {"0", 0},        {"1000", 1000},   {"-100", -100},  {"+7x", 7},
      {" +7x", 7},      {"\t\n\v\f\r42", 42}, {"-", 0},     {"+", 0},        {"x12", 0},
      {"--5", 0},       {"+-5", 0},      {"- 5", 0},       {"12 34", 12},   {"007", 7},
      {"99999", 99999}, {"-9999", -9999}, {"5a5", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDialogNumber(c.text), c.value) << '"' << c.text << '"';
}

TEST(FormatTimeOfDay, WritesEightCharacters) {
  struct Case { int32_t seconds; const char* text; };
  const Case cases[] = {
      {0, "00:00:00"},         {61, "00:01:01"},        {3600, "01:00:00"},
      {45296, "12:34:56"},     {86399, "23:59:59"},     {86400, "24:00:00"},
      {100 * 3600 - 1, "99:59:59"},
      // Out of the eight-character range: a fixed placeholder.
      {100 * 3600, "--:--:--"}, {-1, "--:--:--"},       {INT32_MIN, "--:--:--"},
      {INT32_MAX, "--:--:--"},
  };
  for (const Case& c : cases) {
    char out[9];
    std::memset(out, 'Z', sizeof out);
    FormatTimeOfDay(c.seconds, out);
    EXPECT_STREQ(out, c.text) << c.seconds;
  }
}

TEST(BuildStamp, HasTheCompilersDateAndTimeForm) {
  std::string stamp = BUILD_STAMP;
  EXPECT_LE(stamp.size(), 33u);
  static const std::regex form(
      "Compiled (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ( [1-9]|[12][0-9]|3[01]) "
      "[0-9]{4}, at ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]");
  EXPECT_TRUE(std::regex_match(stamp, form)) << stamp;
}

// The flag table and the template must agree: every flag has its own
// button, the button carries the flag's text, and the 21 buttons form one
// radio group that starts at 415 and ends before OK.
TEST(FlagButtonTable, MatchesTheTemplate) {
  const DLGTEMPLATEDEF& t = nodeEditDlgTemplate;
  ASSERT_EQ(t.itemCount, 34);
  std::set<int> flags, buttons;
  for (const FlagButton& b : FlagButtonTable) {
    flags.insert(b.flag);
    buttons.insert(b.buttonId);
    const DLGITEMDEF* item = nullptr;
    for (int i = 0; i < t.itemCount; ++i)
      if (t.items[i].id == b.buttonId) item = &t.items[i];
    ASSERT_NE(item, nullptr) << b.buttonId;
    EXPECT_STREQ(item->text, b.text);
    EXPECT_STREQ(item->cls, WC_BUTTON);
    EXPECT_EQ(item->style & 0xF, BS_AUTORADIOBUTTON) << b.buttonId;
  }
  EXPECT_EQ(flags.size(), 21u);
  EXPECT_EQ(buttons.size(), 21u);
  // The buttons offer the shared edit flags, in the order OK looks them up.
  for (int i = 0; i < NODE_EDIT_FLAG_COUNT; ++i) EXPECT_EQ(FlagButtonTable[i].flag, NodeEditFlags[i]) << i;

  int first = -1;
  for (int i = 0; i < t.itemCount; ++i)
    if (t.items[i].id == 415) first = i;
  ASSERT_GE(first, 0);
  EXPECT_TRUE(t.items[first].style & WS_GROUP);
  for (int i = first; i < first + 21; ++i) {
    EXPECT_TRUE(buttons.count(t.items[i].id)) << "item " << i;
    if (i > first) {
      EXPECT_FALSE(t.items[i].style & WS_GROUP) << t.items[i].id;
    }
  }
  EXPECT_EQ(t.items[first + 21].id, DID_OK);
  EXPECT_TRUE(t.items[first + 21].style & WS_GROUP);
}
