// What a record means for a caller, the node events rule built on it (a
// table of transitions from one read of a record to the next), then the
// per-node memory over a sequence of reads.
#include "core/node_events.h"

#include <gtest/gtest.h>

#include <string>

#include "usernet_fixture.h"

namespace {

using kxtest::MakeRecord;

constexpr unsigned PAGE = NODE_EVENT_PAGE, LOGON = NODE_EVENT_LOGON, OFFLINE = NODE_EVENT_OFFLINE;
constexpr unsigned ON = RECORD_CALLER_ON, DOWN = RECORD_OFFLINE, PAGING = RECORD_PAGING;

// The one reading every program takes of a record: named and unnamed
// flags, with and without a name, flag 0 and bytes above 127.
TEST(RecordMeaning, Table) {
  const struct {
    uint8_t flag;
    const char* name;
    unsigned meaning;
  } cases[] = {
      {'D', "JOHN DOE", ON},          {'D', "", 0},
      {'O', "JOHN DOE", ON},          {'L', "JOHN DOE", ON},  // pending logoff: still on
      {'P', "JOHN DOE", ON | PAGING}, {'P', "", PAGING},
      {' ', "JOHN DOE", 0},           {' ', "", 0},            // NoCaller ends the caller, name or not
      {'0', "JOHN DOE", DOWN},        {'0', "", DOWN},
      {'X', "JOHN DOE", ON},          {'W', "JOHN DOE", ON},  // dropping: the caller is on until it happens
      {'I', "JOHN DOE", ON},          {'I', "", 0},            // no name of its own: not offline
      {'p', "JOHN DOE", ON},          {0, "JOHN DOE", ON},
      {0, "", 0},                     {128, "JOHN DOE", ON},
      {200, "", 0},                   {255, "JOHN DOE", ON},
      {'D', " ", ON},                 {'D', "\x8E\x99", ON},  // a blank is a name; so are bytes above 127
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("flag ") + std::to_string(c.flag) + " name \"" + c.name + "\"");
    const NodeRecord r = MakeRecord(c.flag, c.name, "SPRINGFIELD");
    EXPECT_EQ(MeaningOf(r), c.meaning);
    EXPECT_EQ(CallerOn(r), (c.meaning & ON) != 0);
  }
  // A name filling its field to the end is read whole; bytes behind a
  // zero byte are no name.
  EXPECT_EQ(MeaningOf(MakeRecord('D', "ABCDEFGHIJKLMNOPQRSTUVWXYZ")), ON);
  NodeRecord hidden = MakeRecord('D');
  std::memcpy(hidden.name + 1, "LEFTOVER", 8);
  EXPECT_EQ(MeaningOf(hidden), 0u);
}

struct Transition {
  const char* what;
  bool first;  // no read before
  uint8_t flagBefore;
  const char* nameBefore;
  uint8_t flagNow;
  const char* nameNow;
  unsigned events;
};

const Transition kTransitions[] = {
    {"first read, paging", true, 0, "", 'P', "JOHN DOE", PAGE},
    {"first read, paging with no name", true, 0, "", 'P', "", PAGE},
    {"first read, a caller already on", true, 0, "", 'D', "JOHN DOE", 0},
    {"first read, node already down", true, 0, "", '0', "", 0},
    {"starts paging", false, 'D', "JOHN DOE", 'P', "JOHN DOE", PAGE},
    {"stays paging", false, 'P', "JOHN DOE", 'P', "JOHN DOE", 0},
    {"leaves paging", false, 'P', "JOHN DOE", 'C', "JOHN DOE", 0},
    {"lower-case p is an unknown flag: neither paging nor offline", false, 'D', "JOHN DOE", 'p', "JOHN DOE", 0},
    {"logs on", false, ' ', "", 'O', "MARY SMITH", LOGON},
    {"logs on already paging", false, ' ', "", 'P', "MARY SMITH", LOGON | PAGE},
    {"another caller takes the node", false, 'D', "JOHN DOE", 'O', "MARY SMITH", LOGON},
    {"a name that only grows is another name", false, 'O', "JOHN", 'O', "JOHN DOE", LOGON},
    {"the caller stays", false, 'D', "JOHN DOE", 'T', "JOHN DOE", 0},
    {"the caller leaves", false, 'L', "JOHN DOE", ' ', "", 0},
    {"NoCaller under the name ends the caller", false, 'L', "JOHN DOE", ' ', "JOHN DOE", 0},
    {"the same caller back after NoCaller", false, ' ', "JOHN DOE", 'O', "JOHN DOE", LOGON},
    {"a blank name is a name", false, ' ', "", 'O', " ", LOGON},
    {"drops to Node Offline with a caller", false, 'D', "JOHN DOE", '0', "JOHN DOE", OFFLINE},
    {"drops offline, name cleared at once", false, 'T', "JOHN DOE", '0', "", OFFLINE},
    {"an unknown flag with a caller is not offline", false, 'D', "JOHN DOE", 'I', "JOHN DOE", 0},
    {"flag 0 with a caller is not offline", false, 'D', "JOHN DOE", 0, "JOHN DOE", 0},
    {"flag 200 with a caller is not offline", false, 'D', "JOHN DOE", 200, "JOHN DOE", 0},
    {"from an unknown flag to offline", false, 'I', "JOHN DOE", '0', "JOHN DOE", OFFLINE},
    {"from flag 0 to offline", false, 0, "JOHN DOE", '0', "", OFFLINE},
    {"goes offline with no caller", false, ' ', "", '0', "", 0},
    {"logged off, then offline", false, ' ', "", '0', "", 0},
    {"NoCaller under the name, then offline", false, ' ', "JOHN DOE", '0', "JOHN DOE", 0},
    {"name cleared under its flag, then offline", false, 'L', "", '0', "", 0},
    {"stays offline", false, '0', "JOHN DOE", '0', "JOHN DOE", 0},
    {"comes back up", false, '0', "", ' ', "", 0},
    {"pager drops offline", false, 'P', "JOHN DOE", '0', "JOHN DOE", OFFLINE},
    {"a name on a node still marked offline is no caller", false, '0', "", '0', "NIGHT OWL", 0},
    {"the node comes up with that caller", false, '0', "NIGHT OWL", 'O', "NIGHT OWL", LOGON},
};

TEST(NodeEvents, Transitions) {
  for (const Transition& t : kTransitions) {
    SCOPED_TRACE(t.what);
    const NodeRecord before = MakeRecord(t.flagBefore, t.nameBefore, "SPRINGFIELD", "DOING THIS");
    const NodeRecord now = MakeRecord(t.flagNow, t.nameNow, "RIVERSIDE", "DOING THAT", "HELLO");
    EXPECT_EQ(NodeEventsBetween(t.first ? nullptr : &before, now), t.events);
    // The glance carries everything the rule looks at.
    NodeGlance gb = GlanceAt(before), gn = GlanceAt(now);
    EXPECT_EQ(NodeEventsBetween(t.first ? nullptr : &gb, gn), t.events);
  }
}

// Names are compared as the field's text: bytes behind the zero byte and a
// field full to its end without one are both handled as the poller reads them.
TEST(NodeEvents, CallerAppearsComparesFieldTexts) {
  NodeRecord a = MakeRecord('D', "JOHN DOE"), b = MakeRecord('D', "JOHN DOE");
  std::memcpy(b.name + 9, "LEFTOVER", 8);  // behind the zero byte
  EXPECT_FALSE(CallerAppears(a, b));
  NodeRecord full = MakeRecord('D', "ABCDEFGHIJKLMNOPQRSTUVWXYZ");  // 26 bytes, no zero
  EXPECT_TRUE(CallerAppears(a, full));
  EXPECT_FALSE(CallerAppears(full, full));
  EXPECT_FALSE(CallerAppears(a, MakeRecord('D', "")));
}

// Over a run of reads: one page per episode, and the memory keeps each
// node apart.
TEST(NodeEvents, WatchGivesOneEventPerEpisode) {
  ASSERT_TRUE(NodeWatchReset(3));
  const NodeRecord paging = MakeRecord('P', "JOHN DOE"), chatting = MakeRecord('C', "JOHN DOE");
  const NodeRecord idle = MakeRecord(' ');
  std::string got;
  auto step = [&](unsigned n, const NodeRecord& r) { got += std::to_string(NodeWatchStep(n, r)); };
  step(1, paging);    // already paging at start: once
  step(2, chatting);  // a caller found on: nothing
  step(3, idle);
  step(1, paging);
  step(1, paging);
  step(1, chatting);
  step(1, paging);    // pages again: a second page
  step(2, paging);
  step(3, MakeRecord('O', "NIGHT OWL"));
  step(4, paging);    // not on this board
  step(0, paging);
  EXPECT_EQ(got, "10000011200");

  ASSERT_TRUE(NodeWatchReset(3));  // a new run starts afresh
  EXPECT_EQ(NodeWatchStep(1, paging), PAGE);
}

// The record an alert speaks of: the one read, but an offline alert names
// the caller who was on, though the host cleared the texts as it went down.
TEST(NodeEvents, OfflineAlertNamesTheCallerWhoWasOn) {
  ASSERT_TRUE(NodeWatchReset(1));
  NodeRecord told{};
  EXPECT_EQ(NodeWatchStep(1, MakeRecord('D', "JOHN DOE", "SPRINGFIELD"), &told), 0u);
  EXPECT_EQ(NodeWatchStep(1, MakeRecord('P', "JOHN DOE", "SPRINGFIELD"), &told), PAGE);
  EXPECT_EQ(std::string(told.name, 8), "JOHN DOE");
  EXPECT_EQ(NodeWatchStep(1, MakeRecord('0', "", "", "DOWN FOR MAINTENANCE"), &told), OFFLINE);
  EXPECT_EQ(told.statusFlag, '0');
  EXPECT_EQ(FieldUtf8(told.name, REC_NAME_LEN), "JOHN DOE");
  EXPECT_EQ(FieldUtf8(told.city, REC_CITY_LEN), "SPRINGFIELD");
  EXPECT_EQ(FieldUtf8(told.operation, REC_OPERATION_LEN), "DOWN FOR MAINTENANCE");
  EXPECT_EQ(NodeWatchStep(1, MakeRecord(' ', "", "", "WAITING"), &told), 0u);
  EXPECT_EQ(FieldUtf8(told.name, REC_NAME_LEN), "");
}

TEST(NodeEvents, Texts) {
  char out[ALERT_SUMMARY_MAX + 1];
  struct {
    NodeEvent event;
    unsigned node;
    const char* summary;
    const char* word;
  } cases[] = {
      {NODE_EVENT_PAGE, 2, "Node 2 is paging the sysop", "page"},
      {NODE_EVENT_LOGON, 17, "Node 17 has a new caller", "logon"},
      {NODE_EVENT_OFFLINE, 65535, "Node 65535 has gone offline", "offline"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatAlertSummary(c.event, c.node, out), int(std::strlen(c.summary)));
    EXPECT_STREQ(out, c.summary);
    EXPECT_STREQ(NodeEventName(c.event), c.word);
  }
  EXPECT_LE(FormatAlertSummary(NODE_EVENT_PAGE, 4294967295u, out), ALERT_SUMMARY_MAX);
}

}  // namespace
