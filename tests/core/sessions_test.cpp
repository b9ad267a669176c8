// The session rule: one table of record transitions, and the predicate the
// alerts share with it.
#include "usernet_fixture.h"

#include "core/node_events.h"
#include "core/sessions.h"

using namespace kxtest;

namespace {

// Checks NextSessionChange and CallerAppears on records built in memory, with no file involved.
// The table test passes each row's earlier record, open state and later record to
// NextSessionChange, then compares the reported end, opening and status change with the row. The
// rows show that flag and name together decide whether a caller is present, while CallerAppears
// gets just two records and no open state.
TEST(Sessions, TransitionTable) {
  NodeRecord none{};  // never seen
  NodeRecord idle = MakeRecord(' ', "", "", "WAITING FOR CALLER");
  NodeRecord offline = MakeRecord('0');
  NodeRecord johnLogon = MakeRecord('O', "JOHN DOE", "SPRINGFIELD", "LOGGING ON");
  NodeRecord johnDoor = MakeRecord('D', "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME");
  NodeRecord johnDoorOtherCity = MakeRecord('D', "JOHN DOE", "SALEM", "PLAYING A DOOR GAME");
  NodeRecord johnLogoff = MakeRecord('L', "JOHN DOE", "SPRINGFIELD", "LOGGING OFF");
  NodeRecord johnNoCaller = MakeRecord(' ', "JOHN DOE");
  NodeRecord johnOffline = MakeRecord('0', "JOHN DOE");
  NodeRecord johnLower = MakeRecord('D', "john doe");
  NodeRecord mary = MakeRecord('T', "MARY SMITH", "SALEM");
  // The flag is the byte 0, not the character '0' (0x30) of the offline records, so BOB counts as
  // a caller.
  NodeRecord nameOnlyFlag0 = MakeRecord(0, "BOB");
  NodeRecord doorNoName = MakeRecord('D', "", "", "PLAYING A DOOR GAME");
  NodeRecord johnTail = johnDoor;  // bytes behind the name's zero do not make another caller
  // JOHN DOE fills bytes 0 to 7 and its zero is byte 8, so XYZ lands in bytes 10 to 12.
  std::memcpy(johnTail.name + 10, "XYZ", 3);

  struct Case {
    const char* what;
    const NodeRecord& before;
    // Passed apart from the earlier record because the names alone do not settle it: johnOffline
    // to johnDoor keeps the name, yet a session opens since none was open.
    bool open;
    const NodeRecord& after;
    // SESSION_ON means that nothing closes, also in rows where no session was open.
    SessionEnd closes;
    bool opens;
    // Expected only while the same session goes on: johnLogoff to idle changes the flag too, but
    // there the close is the whole report.
    bool statusChanged;
  } cases[] = {
      {"caller logs on", idle, false, johnLogon, SESSION_ON, true, false},
      {"first sight of a caller already on", none, false, johnDoor, SESSION_ON, true, false},
      {"first sight of an idle node", none, false, idle, SESSION_ON, false, false},
      {"caller moves on to a door", johnLogon, true, johnDoor, SESSION_ON, false, true},
      {"same status, other city", johnDoor, true, johnDoorOtherCity, SESSION_ON, false, false},
      {"nothing changed", johnDoor, true, johnDoor, SESSION_ON, false, false},
      {"pending logoff keeps the session", johnDoor, true, johnLogoff, SESSION_ON, false, true},
      {"name clears with NoCaller", johnLogoff, true, idle, SESSION_LOGOFF, false, false},
      {"name clears, flag stays", johnDoor, true, doorNoName, SESSION_LOGOFF, false, false},
      {"flag NoCaller, name kept", johnDoor, true, johnNoCaller, SESSION_NO_CALLER, false, false},
      {"node goes offline", johnDoor, true, johnOffline, SESSION_OFFLINE, false, false},
      {"offline beats an empty name", johnDoor, true, offline, SESSION_OFFLINE, false, false},
      {"another caller takes the node", johnDoor, true, mary, SESSION_NEW_CALLER, true, false},
      {"a name in other case is another name", johnDoor, true, johnLower, SESSION_NEW_CALLER, true, false},
      {"bytes behind the name do not count", johnDoor, true, johnTail, SESSION_ON, false, false},
      {"same caller back after offline", johnOffline, false, johnDoor, SESSION_ON, true, false},
      {"name with NoCaller is no caller", idle, false, johnNoCaller, SESSION_ON, false, false},
      {"name on an offline node is no caller", none, false, johnOffline, SESSION_ON, false, false},
      {"flag 0 with a name is a caller", idle, false, nameOnlyFlag0, SESSION_ON, true, false},
      {"idle stays idle", idle, false, idle, SESSION_ON, false, false},
      {"a flag without a name is no caller", idle, false, doorNoName, SESSION_ON, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionChange got = NextSessionChange(c.before, c.open, c.after);
    EXPECT_EQ(got.closes, c.closes);
    EXPECT_EQ(got.opens, c.opens);
    EXPECT_EQ(got.statusChanged, c.statusChanged);
  }
}

TEST(Sessions, CallerAppears) {
  NodeRecord none{};
  NodeRecord john = MakeRecord('D', "JOHN DOE");
  NodeRecord johnIdle = MakeRecord(' ', "JOHN DOE");
  NodeRecord mary = MakeRecord('D', "MARY SMITH");
  EXPECT_TRUE(CallerAppears(none, john));
  EXPECT_TRUE(CallerAppears(john, mary));
  EXPECT_FALSE(CallerAppears(john, john));
  EXPECT_FALSE(CallerAppears(john, johnIdle));  // a flag change is no new caller
  // A name that disappears is a departure, so going from a caller to an empty record does not
  // count.
  EXPECT_FALSE(CallerAppears(john, none));
}

}  // namespace
