// The edit rules both front ends share: which texts an edit starts from,
// and what goes back into the record.
#include "usernet_fixture.h"

#include "core/nodeedit.h"

using namespace kxtest;

namespace {

// Limits, case and the bytes behind the stored zero, per field: a text
// longer than the entry takes is cut, the stored text ends with one zero,
// and the rest of the field keeps what the record held.
TEST(NodeEdit, StoresTextsWithinTheirLimits) {
  const std::string longMessage(90, 'm');
  struct Case {
    int field;
    const char* typed;
    const char* stored;
  } cases[] = {
      {EDIT_NAME, "john smith", "JOHN SMITH"},
      {EDIT_NAME, "abcdefghijklmnopqrstuvwxyz0", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
      {EDIT_CITY, "\x81" "ber city", "\x81" "BER CITY"},
      {EDIT_OPERATION, "playing a door game", "PLAYING A DOOR GAME"},
      {EDIT_MESSAGE, "Call me", "Call me"},
      {EDIT_MESSAGE, longMessage.c_str(), nullptr},
      {EDIT_NAME, "", ""},
  };
  for (const Case& c : cases) {
    const NodeEditField& f = NodeEditFields[c.field];
    NodeRecord r;
    std::memset(&r, 0x7E, sizeof r);
    StoreEditFieldText(&r, f, c.typed);
    const char* field = reinterpret_cast<const char*>(&r) + f.offset;
    std::string expect = c.stored ? c.stored : std::string(79, 'm');
    EXPECT_EQ(std::string(field), expect) << c.typed;
    ASSERT_LT(expect.size(), size_t(f.width));
    for (size_t i = expect.size() + 1; i < size_t(f.width); ++i)
      ASSERT_EQ(field[i], 0x7E) << c.typed << " byte " << i;
  }
  NodeRecord r{};
  std::memset(r.message, 'x', sizeof r.message);
  StoreEditFieldText(&r, NodeEditFields[EDIT_MESSAGE], std::string(200, 'y').c_str());
  EXPECT_EQ(r.message[80], 'x');  // the message's last byte is never written
}

TEST(NodeEdit, StartsFromTheFieldTextCutToTheLimit) {
  NodeRecord r = MakeRecord('A', "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "", "OP");
  char out[EDIT_TEXT_MAX + 1];
  EXPECT_EQ(EditFieldText(r, NodeEditFields[EDIT_NAME], out), 25u);
  EXPECT_STREQ(out, "ABCDEFGHIJKLMNOPQRSTUVWXY");
  EXPECT_EQ(EditFieldText(r, NodeEditFields[EDIT_CITY], out), 0u);
  EXPECT_EQ(EditFieldText(r, NodeEditFields[EDIT_OPERATION], out), 2u);
}

TEST(NodeEdit, OffersTheTwentyOneNamedFlags) {
  for (int code = 0; code < 256; ++code) {
    int i = NodeEditFlagIndex(uint8_t(code));
    bool named = code == ' ' || code == '0' ||
                 (code >= 'A' && code <= 'X' && !std::strchr("IJKQV", code));
    EXPECT_EQ(i >= 0, named) << code;
    if (i >= 0) EXPECT_EQ(NodeEditFlags[i], code);
  }
}

}  // namespace
