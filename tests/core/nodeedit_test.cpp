// The edit rules both front ends share: which texts an edit starts from,
// and what goes back into the record.
#include "usernet_fixture.h"

#include "core/nodeedit.h"

#include <functional>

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

// ---- The merge of an edit with what the board wrote meanwhile ----------------

// The operator's form: a text to type into a field (null: left as shown),
// a flag picked (0: none picked) and the mail box (-1: left as shown).
struct Form {
  const char* text[EDIT_FIELD_COUNT];
  uint8_t flag;
  int mail;
};

// What the front ends store from a form on OK, over the record read at the
// opening.
NodeRecord Edited(const NodeRecord& open, const Form& form) {
  NodeRecord r = open;
  for (int i = 0; i < EDIT_FIELD_COUNT; ++i) {
    char shown[EDIT_TEXT_MAX + 1];
    EditFieldText(open, NodeEditFields[i], shown);
    StoreEditFieldText(&r, NodeEditFields[i], form.text[i] ? form.text[i] : shown);
  }
  r.mailWaiting = form.mail >= 0 ? uint8_t(form.mail) : (open.mailWaiting != 0 ? 1 : 0);
  if (form.flag != 0) r.statusFlag = form.flag;
  r.lastUpdate = 4242;
  return r;
}

NodeRecord With(NodeRecord r, const std::function<void(NodeRecord&)>& change) {
  change(r);
  return r;
}

void Put(char* field, const char* bytes, size_t n) { std::memcpy(field, bytes, n); }

std::string Hex(const NodeRecord& r) {
  uint8_t bytes[NODE_RECORD_SIZE];
  EncodeNodeRecord(r, bytes);
  std::string out;
  char b[4];
  for (int i = 0; i < NODE_RECORD_SIZE; ++i) {
    std::snprintf(b, sizeof b, "%02x ", bytes[i]);
    out += b;
  }
  return out;
}

// (record at the opening, the operator's form, record at OK) -> record
// written. The operator's changes land; every other byte is the board's as
// it stands at OK; where the board changed nothing, the write is what the
// form stores over the record read at the opening, byte for byte.
TEST(NodeEditMerge, OperatorsChangesLandOverWhatTheBoardWrote) {
  const Form none = {{nullptr, nullptr, nullptr, nullptr}, 0, -1};
  const Form messageOnly = {{nullptr, nullptr, nullptr, "Back in 5"}, 0, -1};
  const NodeRecord idle = MakeRecord(' ', "", "", "WAITING FOR CALLER", "");
  const NodeRecord caller = With(MakeRecord('O', "JOHN DOE", "SPRINGFIELD", "LOGGING ON", ""), [](NodeRecord& r) {
    r.mailWaiting = 1;
    r.lastUpdate = 3600;
  });
  // What a board may leave: lower case, a text filling its field, mail 2,
  // bytes behind the zeros, the carried bytes.
  const NodeRecord odd = With(MakeRecord('D', "john", "", std::string(49, 'o').c_str(), ""), [](NodeRecord& r) {
    Put(r.name, "john\0tail", 10);
    Put(r.city, "\0city-tail", 11);
    r.mailWaiting = 2;
    r.unused[0] = 0xAA;
    r.unused[1] = 0x55;
    r.message[80] = '~';
  });

  struct Case {
    const char* what;
    NodeRecord open;
    Form form;
    NodeRecord atOk;
    NodeRecord written;  // lastUpdate: the edit's, whatever this holds
  } cases[] = {
      {"nobody changed anything: what the form stores, cut and upper-cased", odd, none, odd,
       With(odd, [](NodeRecord& r) {
         Put(r.name, "JOHN", 4);
         std::memset(r.operation, 'O', 48);
         r.operation[48] = '\0';
         r.mailWaiting = 1;
       })},
      {"only the operator changed: exactly what the form stores", odd,
       {{"jane", "Rome", nullptr, "Hi"}, 'X', 0}, odd,
       With(odd, [](NodeRecord& r) {
         Put(r.name, "JANE", 5);
         Put(r.city, "ROME", 5);
         std::memset(r.operation, 'O', 48);
         r.operation[48] = '\0';
         Put(r.message, "Hi", 3);
         r.statusFlag = 'X';
         r.mailWaiting = 0;
       })},
      {"a caller logged on meanwhile, the operator wrote a message", idle, messageOnly, caller,
       With(caller, [](NodeRecord& r) { Put(r.message, "Back in 5", 10); })},
      {"both changed the name: the operator's, over the board's bytes", MakeRecord('O', "ALICE"),
       {{"bob", nullptr, nullptr, nullptr}, 0, -1}, MakeRecord('O', "CAROLINE"),
       With(MakeRecord('O'), [](NodeRecord& r) { Put(r.name, "BOB\0LINE", 8); })},
      {"retyped as it was, differing in case only: the board's name", MakeRecord('O', "JOHN"),
       {{"john", nullptr, nullptr, nullptr}, 0, -1}, MakeRecord('O', "MARY"), MakeRecord('O', "MARY")},
      {"texts left alone that OK would upper-case and cut, changed by the board: the board's", odd, none,
       With(odd, [](NodeRecord& r) {
         Put(r.name, "mary", 5);
         Put(r.operation, "in a door", 10);
       }),
       With(odd, [](NodeRecord& r) {
         Put(r.name, "mary", 5);
         Put(r.operation, "in a door", 10);
         r.mailWaiting = 1;
       })},
      {"both changed the flag: the operator's", MakeRecord(' '), {{}, 'X', -1}, MakeRecord('O'),
       MakeRecord('X')},
      {"the operator picked the flag it had: the board's", MakeRecord(' '), {{}, ' ', -1}, MakeRecord('O'),
       MakeRecord('O')},
      {"an unknown flag left alone: the board's new one", MakeRecord('I'), none, MakeRecord('D'),
       MakeRecord('D')},
      {"the board set mail 2, the box left alone: 2", MakeRecord('D'), none,
       With(MakeRecord('D'), [](NodeRecord& r) { r.mailWaiting = 2; }),
       With(MakeRecord('D'), [](NodeRecord& r) { r.mailWaiting = 2; })},
      {"the board set mail 2, the operator checked the box: 1", MakeRecord('D'), {{}, 0, 1},
       With(MakeRecord('D'), [](NodeRecord& r) { r.mailWaiting = 2; }),
       With(MakeRecord('D'), [](NodeRecord& r) { r.mailWaiting = 1; })},
      {"the board cleared mail, the box left checked: the board's 0",
       With(MakeRecord('D'), [](NodeRecord& r) { r.mailWaiting = 1; }), none, MakeRecord('D'), MakeRecord('D')},
      {"the board rewrote the carried bytes and a text's tail", odd, messageOnly,
       With(odd, [](NodeRecord& r) {
         r.unused[0] = 0x01;
         Put(r.name, "john\0TAIL", 10);
         Put(r.message, "\0board-tail", 12);
         r.message[80] = '!';
       }),
       With(odd, [](NodeRecord& r) {
         r.unused[0] = 0x01;
         Put(r.name, "john\0TAIL", 10);
         std::memset(r.operation, 'O', 48);  // the board left it: as the form stores it
         r.operation[48] = '\0';
         r.mailWaiting = 1;
         Put(r.message, "Back in 5\0l", 12);
         r.message[80] = '!';
       })},
      {"the operator emptied a field the board changed: empty over the board's bytes",
       MakeRecord('D', "", "PARIS"), {{nullptr, "", nullptr, nullptr}, 0, -1}, MakeRecord('D', "", "OSLO"),
       With(MakeRecord('D'), [](NodeRecord& r) { Put(r.city, "\0SLO", 4); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeRecord out;
    MergeNodeEdit(c.open, Edited(c.open, c.form), c.atOk, &out);
    EXPECT_EQ(out.lastUpdate, 4242);
    NodeRecord expect = c.written;
    expect.lastUpdate = 4242;
    EXPECT_EQ(Hex(out), Hex(expect));
  }
}

}  // namespace
