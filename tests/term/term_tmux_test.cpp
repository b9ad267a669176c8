// kestrix2-term as a sysop meets it: in a real terminal (tmux), against a
// small usernet file and against the host simulator.
#include "tmux_fixture.h"

#include <sys/stat.h>

#include <ctime>

using namespace kxtest;
using namespace kxterm;

namespace {

class Term : public ::testing::Test {
 protected:
  std::string dir, path;
  TermSession term;

  void SetUp() override {
    char tmpl[] = "/tmp/kxterm.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/usernet.dat";
    std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    term.Tmux({"kill-server"});
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  void WriteBoard(uint16_t nodes, const std::vector<NodeRecord>& records, uint16_t version = 152) {
    WriteAll(path, UsernetImage(version, nodes, records));
  }
  // n nodes, node k with flag D, caller CALLER k and city CITY k.
  void WriteNumberedBoard(int nodes, const char* prefix = "CALLER ") {
    std::vector<NodeRecord> recs;
    for (int k = 1; k <= nodes; ++k)
      recs.push_back(MakeRecord('D', (prefix + std::to_string(k)).c_str(), ("CITY " + std::to_string(k)).c_str()));
    WriteBoard(uint16_t(nodes), recs);
  }
  void Start(std::vector<std::string> extra = {}, int cols = 120, int rows = 30, const std::string& env = "") {
    std::vector<std::string> args = {"--file", path};
    args.insert(args.end(), extra.begin(), extra.end());
    term.Start(dir, args, cols, rows, env);
  }
  // Opens the edit form of the selected node and says which node it edits.
  int OpenedFormNode() {
    term.Keys({"Enter"});
    std::string screen;
    if (!term.WaitFor([](const std::string& s) { return Has(s, "Node Edit - Node "); }, 20000, &screen)) return -1;
    int n = std::atoi(screen.c_str() + screen.find("Node Edit - Node ") + 17);
    term.Keys({"Escape"});
    term.WaitFor([](const std::string& s) { return !Has(s, "Node Edit - Node "); });
    return n;
  }
  std::vector<uint8_t> Record(const std::vector<uint8_t>& file, uint16_t nodes, int n) {
    auto at = file.begin() + RecordOffsetFor(nodes, n);
    return std::vector<uint8_t>(at, at + NODE_RECORD_SIZE);
  }
};

// The rows of the file, each field in its column, the code page's glyphs
// for its high and control bytes, and the title with path and count.
TEST_F(Term, ShowsTheRowsOfTheFile) {
  WriteBoard(3, {MakeRecord('D', "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME", "Back soon"),
                 MakeRecord('0', "ANN\x01\x1b[2J", "Z\x81RICH"), MakeRecord('I')});
  Start();
  ASSERT_TRUE(term.WaitForText("Unknown Flag 73"));
  std::string s = term.SettledScreen();
  std::vector<std::string> lines = Lines(s);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_TRUE(Has(lines[0], "Kestrix/2 v1.12")) << lines[0];
  EXPECT_TRUE(Has(lines[0], path)) << lines[0];
  EXPECT_TRUE(Has(lines[0], "3 nodes")) << lines[0];
  for (const char* heading : {"Node", "Status", "Caller", "City", "Operation", "Message"})
    EXPECT_TRUE(Has(lines[1], heading)) << lines[1];
  std::string row1 = RowOf(s, 1);
  for (const char* text : {"In DOOR", "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME", "Back soon"})
    EXPECT_TRUE(Has(row1, text)) << row1;
  // The escape sequence in the name arrives as glyphs and clears nothing.
  std::string row2 = RowOf(s, 2);
  EXPECT_TRUE(Has(row2, "Node Offline")) << row2;
  EXPECT_TRUE(Has(row2, "ANN\u263A\u2190[2J")) << row2;
  EXPECT_TRUE(Has(row2, "Z\u00FCRICH")) << row2;
  EXPECT_TRUE(Has(RowOf(s, 3), "Unknown Flag 73"));
  EXPECT_TRUE(Has(lines.back(), "q quit")) << lines.back();
}

// Every row on screen is read at each tick: with the monitor held still
// while all records change, the first screen after it runs again shows
// every visible row changed at once; one row per tick would show one.
TEST_F(Term, EveryVisibleRowRefreshesAtTheNextTick) {
  WriteNumberedBoard(40);
  Start({"--interval", "1500"}, 120, 30);
  ASSERT_TRUE(term.WaitForText("CALLER 27"));
  pid_t monitor = term.MonitorPid();
  ASSERT_GT(monitor, 0);
  ASSERT_EQ(kill(monitor, SIGSTOP), 0);
  WriteNumberedBoard(40, "NEW ");
  ASSERT_EQ(kill(monitor, SIGCONT), 0);
  ASSERT_TRUE(term.WaitForText("NEW "));
  std::string s = term.SettledScreen();
  int visible = 0;
  for (int n = 1; n <= 40; ++n) {
    std::string row = RowOf(s, n);
    if (row.empty()) continue;
    ++visible;
    EXPECT_TRUE(Has(row, "NEW " + std::to_string(n) + " ")) << row;
  }
  EXPECT_EQ(visible, 27);  // 30 lines less title, headings and the bottom line
}

// The keys move the selection, and Enter edits the node it is on.
TEST_F(Term, NavigationKeysMoveTheSelection) {
  WriteNumberedBoard(40);
  Start({"--interval", "200"}, 100, 24);  // 21 rows of nodes
  ASSERT_TRUE(term.WaitForText("CALLER 21"));
  struct Step {
    std::vector<std::string> keys;
    int node;
  } steps[] = {
      {{}, 1},           {{"Down", "Down"}, 3}, {{"NPage"}, 23}, {{"Up"}, 22},  {{"End"}, 40},
      {{"PPage"}, 20},   {{"Home"}, 1},         {{"Up"}, 1},     {{"End", "Down"}, 40},
  };
  for (const Step& step : steps) {
    if (!step.keys.empty()) term.Keys(step.keys);
    EXPECT_EQ(OpenedFormNode(), step.node) << (step.keys.empty() ? "start" : step.keys[0]);
  }
  std::string s = term.SettledScreen();
  EXPECT_FALSE(RowOf(s, 40).empty()) << s;  // the selection is on screen
  EXPECT_TRUE(RowOf(s, 1).empty());
  // Rows changing underneath leave the selection on its node.
  term.Keys({"Home", "Down", "Down", "Down", "Down"});
  WriteNumberedBoard(40, "MOVED ");
  ASSERT_TRUE(term.WaitForText("MOVED 5 "));
  EXPECT_EQ(OpenedFormNode(), 5);
  // The rows the form covered show again whole once it is gone, though
  // none of them changed meanwhile.
  s = term.SettledScreen();
  for (int n = 1; n <= 21; ++n) EXPECT_TRUE(Has(RowOf(s, n), "MOVED " + std::to_string(n) + " ")) << s;
}

// An edit reaches the file byte for byte: the texts as typed (name, city
// and operation upper-cased), the flag, mail waiting and the time; the
// carried bytes, what lies behind each text's zero and the neighbours
// stay as they were.
TEST_F(Term, EditIsWrittenByteExactlyAndTouchesNothingElse) {
  std::vector<NodeRecord> recs;
  for (int n = 1; n <= 3; ++n) {
    uint8_t bytes[NODE_RECORD_SIZE];
    for (int i = 0; i < NODE_RECORD_SIZE; ++i) bytes[i] = uint8_t('a' + (n * 7 + i) % 26);
    bytes[REC_STATUSFLAG] = 'D';
    bytes[REC_MAILWAITING] = 0;
    bytes[REC_UNUSED] = 0xF1;
    bytes[REC_UNUSED + 1] = 0x02;
    NodeRecord r;
    DecodeNodeRecord(bytes, &r);
    r.lastUpdate = 3600;
    recs.push_back(r);
  }
  WriteBoard(3, recs);
  std::vector<uint8_t> before = ReadAll(path);
  Start({"--interval", "200"});
  ASSERT_TRUE(term.WaitForText("In DOOR"));
  term.Keys({"Down", "Enter"});
  ASSERT_TRUE(term.WaitForText("Node Edit - Node 2"));
  EXPECT_TRUE(term.WaitForText("Last Update: 01:00:00"));
  term.Keys(std::vector<std::string>(30, "BSpace"));
  term.Type("john smith");
  term.Keys({"Tab", "Tab", "Tab"});
  term.Keys(std::vector<std::string>(85, "BSpace"));
  term.Type("Call me");
  term.Keys({"Tab", "t", "Tab", "Space"});
  ASSERT_TRUE(term.WaitForText("[x] Mail Waiting"));
  ASSERT_TRUE(term.WaitForText("(*) T File Transfer"));
  std::time_t t0 = std::time(nullptr);
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitForText("Node 2 written."));
  std::time_t t1 = std::time(nullptr);

  std::vector<uint8_t> after = ReadAll(path);
  ASSERT_EQ(after.size(), before.size());
  uint32_t start = RecordOffsetFor(3, 2);
  for (size_t i = 0; i < after.size(); ++i) {
    if (i >= start && i < start + NODE_RECORD_SIZE) continue;
    ASSERT_EQ(after[i], before[i]) << "byte " << i;
  }

  std::vector<uint8_t> expect = Record(before, 3, 2);
  expect[REC_STATUSFLAG] = 'T';
  expect[REC_MAILWAITING] = 1;
  std::memcpy(&expect[REC_NAME], "JOHN SMITH", 11);
  for (int i = 0; i < 24; ++i) expect[REC_CITY + i] = uint8_t(std::toupper(expect[REC_CITY + i]));
  expect[REC_CITY + 24] = 0;
  for (int i = 0; i < 48; ++i) expect[REC_OPERATION + i] = uint8_t(std::toupper(expect[REC_OPERATION + i]));
  expect[REC_OPERATION + 48] = 0;
  std::memcpy(&expect[REC_MESSAGE], "Call me", 8);
  std::vector<uint8_t> got = Record(after, 3, 2);
  for (int i = 0; i < REC_LASTUPDATE; ++i) EXPECT_EQ(got[i], expect[i]) << "record byte " << i;
  NodeRecord written;
  DecodeNodeRecord(got.data(), &written);
  std::tm a{}, b{};
  localtime_r(&t0, &a);
  localtime_r(&t1, &b);
  int lo = a.tm_hour * 3600 + a.tm_min * 60 + a.tm_sec, hi = b.tm_hour * 3600 + b.tm_min * 60 + b.tm_sec;
  if (lo <= hi) {
    EXPECT_GE(written.lastUpdate, lo);
    EXPECT_LE(written.lastUpdate, hi);
  }
  // The row shows the new record.
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return Has(RowOf(s, 2), "JOHN SMITH"); }));
  EXPECT_TRUE(Has(RowOf(term.Screen(), 2), "File Transfer"));
}

// A flag the form has no choice for is reported as the window reports it,
// and kept; Escape writes nothing at all.
TEST_F(Term, UnknownFlagIsReportedAndKeptAndEscapeWritesNothing) {
  WriteBoard(2, {MakeRecord('I', "IVAN"), MakeRecord('D', "DORA")});
  std::vector<uint8_t> before = ReadAll(path);
  Start({"--interval", "200"});
  ASSERT_TRUE(term.WaitForText("DORA"));
  term.Keys({"Down", "Enter"});
  ASSERT_TRUE(term.WaitForText("Node Edit - Node 2"));
  term.Type("xyz");
  term.Keys({"Escape"});
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "Node Edit"); }));
  EXPECT_EQ(ReadAll(path), before);

  term.Keys({"Home", "Enter"});
  ASSERT_TRUE(term.WaitForText("ERROR Line 956"));
  std::string box = term.Screen();
  EXPECT_TRUE(Has(box, "Unknown Flag Encountered")) << box;
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitForText("Node Edit - Node 1"));
  EXPECT_FALSE(Has(term.Screen(), "(*)"));
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitForText("Node 1 written."));
  EXPECT_EQ(ReadAll(path)[RecordOffsetFor(2, 1) + REC_STATUSFLAG], 'I');
}

// A record another process holds: the write waits with a countdown in the
// bottom line, from ten seconds down to one, then gives the window's
// message, with the countdown gone, and leaves the file and the form as
// they were, the time of the last update included; Escape gives the wait
// up early; keys typed during the wait are dropped; once the lock is gone
// the write goes through.
TEST_F(Term, LockWaitAgainstARecordHeldByAnotherProcess) {
  NodeRecord two = MakeRecord('D', "TWO");
  two.lastUpdate = 3600;
  WriteBoard(3, {MakeRecord('D', "ONE"), two, MakeRecord('D', "THREE")});
  Start({"--interval", "200"});
  ASSERT_TRUE(term.WaitForText("THREE"));
  term.Keys({"Down", "Enter"});
  ASSERT_TRUE(term.WaitForText("Node Edit - Node 2"));
  EXPECT_TRUE(Has(term.BottomLine(), "Esc cancel")) << term.BottomLine();  // the form's hints, not the list's
  EXPECT_FALSE(Has(term.BottomLine(), "q quit")) << term.BottomLine();
  term.Type("X");
  std::vector<uint8_t> before = ReadAll(path);
  {
    LockHolder host(path, RecordOffsetFor(3, 2), NODE_RECORD_SIZE);
    ASSERT_TRUE(host.locked());
    term.Keys({"Enter"});
    ASSERT_TRUE(term.WaitForText("Node is locked: waiting"));
    term.Keys({"Escape"});
    ASSERT_TRUE(term.WaitForText("This node is being updated."));
    EXPECT_FALSE(Has(term.Screen(), "waiting")) << term.Screen();
    term.Keys({"Enter"});
    ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "being updated"); }));

    auto start = std::chrono::steady_clock::now();
    term.Keys({"Enter"});
    ASSERT_TRUE(term.WaitForText("Node is locked: waiting 10 s (Esc gives up)"));
    EXPECT_TRUE(Has(term.BottomLine(), "waiting 10 s")) << term.BottomLine();
    term.Type("q");  // dropped when the wait ends
    ASSERT_TRUE(term.WaitForText("Node is locked: waiting 1 s"));
    ASSERT_TRUE(term.WaitForText("Unable to set file lock.", 20000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    std::string box = term.Screen();
    EXPECT_TRUE(Has(box, "This node is being updated.")) << box;
    EXPECT_FALSE(Has(box, "waiting")) << box;
    EXPECT_TRUE(Has(term.BottomLine(), "Enter OK")) << box;
    EXPECT_EQ(ReadAll(path), before);
    term.Keys({"Enter"});
    ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "being updated"); }));
    std::string form = term.Screen();
    EXPECT_TRUE(Has(form, "Node Edit - Node 2"));  // still open, entries kept
    EXPECT_TRUE(Has(form, "TWOX"));
    EXPECT_TRUE(Has(form, "Last Update: 01:00:00")) << form;  // no time that was never written
  }
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitForText("Node 2 written."));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ReadAll(path)[RecordOffsetFor(3, 2) + REC_NAME])), "TWOX");
  // The q typed during the wait did not quit: a key after it still works.
  term.Keys({"?"});
  EXPECT_TRUE(term.WaitForText("select the previous or next node"));
}

// A resize redraws at once to the new size; what no longer fits scrolls
// sideways by columns.
TEST_F(Term, ResizeRedrawsAndColumnsScroll) {
  WriteBoard(20, {MakeRecord('D', "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME", "A MESSAGE")});
  Start({"--interval", "200"}, 140, 30);
  ASSERT_TRUE(term.WaitForText("A MESSAGE"));
  term.Tmux({"resize-window", "-t", "0", "-x", "60", "-y", "12"});
  std::string s;
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return Lines(s).size() <= 12 && Has(s, "q quit"); }, 20000, &s)) << s;
  s = term.SettledScreen();
  std::vector<std::string> lines = Lines(s);
  EXPECT_TRUE(Has(lines.back(), "q quit")) << s;
  EXPECT_TRUE(Has(lines[1], "Status")) << s;
  EXPECT_FALSE(Has(s, "A MESSAGE")) << s;
  EXPECT_FALSE(RowOf(s, 9).empty()) << s;  // nine rows fit
  EXPECT_TRUE(RowOf(s, 10).empty()) << s;
  term.Keys({"Right", "Right", "Right", "Right"});
  ASSERT_TRUE(term.WaitForText("A MESSAGE"));
  s = term.SettledScreen();
  EXPECT_FALSE(Has(Lines(s)[1], "Status")) << s;
  EXPECT_TRUE(Has(RowOf(s, 1), "1  ")) << s;  // the node number stays
  term.Keys({"Left", "Left", "Left", "Left"});
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return Has(Lines(s)[1], "Status"); }));
}

// Every way out gives the terminal back as it was: the settings restored,
// the cursor shown again, the screen from before the monitor shown again,
// the exit status told.
TEST_F(Term, EveryWayOutRestoresTheTerminal) {
  WriteBoard(2, {MakeRecord('D', "ONE"), MakeRecord('D', "TWO")});
  enum Route { KEYS, FROM_FORM, CRITICAL };
  struct Way {
    const char* name;
    std::vector<std::string> keys;
    int signal;
    int status;
    Route route;
  } ways[] = {
      {"q", {"q"}, 0, 0, KEYS},
      {"F3", {"F3"}, 0, 0, KEYS},
      {"Alt+X", {"M-x"}, 0, 0, KEYS},
      {"Ctrl+C", {"C-c"}, 0, 130, KEYS},
      {"SIGTERM", {}, SIGTERM, 143, KEYS},
      {"SIGHUP", {}, SIGHUP, 129, KEYS},
      {"SIGTERM in the edit form", {}, SIGTERM, 143, FROM_FORM},
      {"q after the edit form", {"q"}, 0, 0, FROM_FORM},
      {"a crash", {}, SIGSEGV, 128 + SIGSEGV, KEYS},
      {"a critical error", {}, 0, 1, CRITICAL},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    TermSession session;
    session.Start(dir, {"--file", path, "--interval", "200"});
    ASSERT_TRUE(session.WaitForText("TWO"));
    EXPECT_FALSE(session.CursorVisible());
    if (way.route == FROM_FORM) {
      session.Keys({"Enter"});
      ASSERT_TRUE(session.WaitForText("Node Edit - Node 1"));
      EXPECT_TRUE(session.CursorVisible());  // in the name field
      if (way.signal == 0) {
        session.Type("q");
        session.Keys({"Escape"});
        ASSERT_TRUE(session.WaitFor([](const std::string& s) { return !Has(s, "Node Edit"); }));
      }
    }
    if (way.route == CRITICAL) {  // the edited node's record is cut off the file
      ASSERT_EQ(truncate(path.c_str(), RecordOffsetFor(2, 2)), 0);
      session.Keys({"End", "Enter"});
      ASSERT_TRUE(session.WaitForText("ERROR Line 885"));
      session.Keys({"Enter"});
      ASSERT_TRUE(session.WaitForText("A Critical Error Has Occured"));
      session.Keys({"Enter"});
    }
    if (!way.keys.empty()) session.Keys(way.keys);
    if (way.signal) kill(session.MonitorPid(), way.signal);
    EXPECT_EQ(session.WaitForExit(), way.status);
    EXPECT_TRUE(session.TerminalRestored());
    EXPECT_TRUE(session.CursorVisible());
    std::string s = session.Screen();
    EXPECT_TRUE(Has(s, "BEFORE-THE-MONITOR")) << s;
    EXPECT_FALSE(Has(s, "Kestrix/2 v1.12")) << s;
  }
}

// A terminal that goes away ends the monitor as its hang-up does, also for
// a sysop who started it with SIGHUP ignored: it must not run on for good,
// drawing for no one and waking at once on the dead line every turn.
TEST_F(Term, TerminalGoneEndsItEvenWithHangupIgnored) {
  WriteBoard(2, {MakeRecord('D', "ONE"), MakeRecord('D', "TWO")});
  std::vector<uint8_t> before = ReadAll(path);
  std::string script = dir + "/hup.sh", rcFile = dir + "/rc.txt";
  std::ofstream out(script);
  out << "#!/bin/sh\n"
      << "trap '' HUP\n"
      << "cd '" << dir << "'\n"
      << "export XDG_CONFIG_HOME='" << dir << "'\n"
      << "'" << KX_TERM_EXE << "' --file '" << path << "' --interval 200 2> stderr.txt\n"
      << "echo $? > rc.tmp && mv rc.tmp rc.txt\n";
  out.close();
  chmod(script.c_str(), 0755);
  term.Tmux({"-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "24", script});
  ASSERT_TRUE(term.WaitForText("TWO"));
  pid_t monitor = term.MonitorPid();
  ASSERT_GT(monitor, 0);
  term.Tmux({"kill-server"});  // the terminal goes away: its line hangs up
  std::string rc;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((rc = Slurp(rcFile)).empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  if (rc.empty()) kill(monitor, SIGKILL);  // still running on the dead line
  EXPECT_EQ(rc, "129\n");
  EXPECT_EQ(ReadAll(path), before);
}

// Bad input gives the window program's messages, then the critical stop:
// exit status 1, the terminal restored, the texts on standard error too.
TEST_F(Term, BadFilesGiveTheWindowsMessagesAndExitOne) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;  // empty: no file at all
    const char* message;
  } cases[] = {
      {"missing", {}, "Check the path given with --file"},
      {"bad version", UsernetImage(149, 1, {MakeRecord('D')}), "Invalid version, or corupted"},
      {"four bytes", {0x96, 0, 1, 0}, "ERROR Line 625"},
  };
  for (const Case& c : cases) {
    unlink(path.c_str());
    if (!c.file.empty()) WriteAll(path, c.file);
    TermSession session;
    session.Start(dir, {"--file", path});
    ASSERT_TRUE(session.WaitForText(c.message)) << c.name;
    std::string box = session.Screen();
    EXPECT_FALSE(Has(Lines(box)[0], "nodes")) << box;  // no count before the header is read
    EXPECT_FALSE(Has(box, "settings")) << box;         // the terminal has no settings dialog
    session.Keys({"Enter"});
    ASSERT_TRUE(session.WaitForText("A Critical Error Has Occured")) << c.name;
    EXPECT_TRUE(Has(session.Screen(), "Terminating The Process"));
    session.Keys({"Enter"});
    EXPECT_EQ(session.WaitForExit(), 1) << c.name;
    EXPECT_TRUE(session.TerminalRestored()) << c.name;
    std::string err = Slurp(dir + "/stderr.txt");
    EXPECT_TRUE(Has(err, c.message)) << c.name << ": " << err;
    EXPECT_TRUE(Has(err, "A Critical Error Has Occured Terminating The Process")) << err;
  }
}

// A file that shrinks under the monitor: the rows it no longer holds keep
// what they showed, and editing one ends with the window's read error.
TEST_F(Term, FileThatShrinksKeepsItsRowsAndEditingPastTheEndStops) {
  WriteBoard(3, {MakeRecord('D', "ONE"), MakeRecord('D', "TWO"), MakeRecord('D', "THREE")});
  Start({"--interval", "200"});
  ASSERT_TRUE(term.WaitForText("THREE"));
  ASSERT_EQ(truncate(path.c_str(), RecordOffsetFor(3, 2)), 0);
  WriteAll(path, [&] {
    std::vector<uint8_t> f = UsernetImage(152, 3, {MakeRecord('D', "UNO")});
    return f;
  }());
  ASSERT_TRUE(term.WaitForText("UNO"));
  EXPECT_TRUE(Has(RowOf(term.SettledScreen(), 3), "THREE"));
  term.Keys({"End", "Enter"});
  ASSERT_TRUE(term.WaitForText("ERROR Line 885"));
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitForText("A Critical Error Has Occured"));
  term.Keys({"Enter"});
  EXPECT_EQ(term.WaitForExit(), 1);
  EXPECT_TRUE(term.TerminalRestored());
}

// Paging and sysop chat stand out in colour, offline and idle nodes are
// dim; NO_COLOR and --no-color keep the emphasis but drop the colours; a
// terminal without dim (a VT100) underlines the rows that recede instead.
TEST_F(Term, ColoursFollowTheStatusAndCanBeTurnedOff) {
  WriteBoard(3, {MakeRecord('P', "PAGER"), MakeRecord('0', "GONE"), MakeRecord('D', "PLAIN")});
  struct Way {
    std::vector<std::string> args;
    std::string env;
    bool colours;
    int recede;  // the SGR of the rows that recede
  } ways[] = {{{}, "", true, 2}, {{"--no-color"}, "", false, 2}, {{}, "NO_COLOR=1", false, 2}, {{}, "TERM=vt100", false, 4}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.env);
    TermSession session;
    std::vector<std::string> args = {"--file", path, "--interval", "200"};
    args.insert(args.end(), way.args.begin(), way.args.end());
    session.Start(dir, args, 120, 30, way.env);
    ASSERT_TRUE(session.WaitForText("PLAIN"));
    session.Keys({"End"});  // the selection off the rows looked at
    session.SettledScreen();
    std::vector<std::string> lines = Lines(session.Screen(true));
    std::string pager, gone, plain;
    for (const std::string& l : lines) {
      if (Has(l, "PAGER")) pager = l;
      if (Has(l, "GONE")) gone = l;
    }
    session.Keys({"Home"});
    session.SettledScreen();
    for (const std::string& l : Lines(session.Screen(true)))
      if (Has(l, "PLAIN")) plain = l;
    ASSERT_FALSE(pager.empty());
    EXPECT_EQ(HasSgr(pager, 33) && HasSgr(pager, 41), way.colours) << pager;
    EXPECT_EQ(HasSgr(gone, 34), way.colours) << gone;
    EXPECT_TRUE(HasSgr(pager, 1)) << pager;  // bold either way
    EXPECT_TRUE(HasSgr(gone, way.recede)) << gone;
    EXPECT_FALSE(HasSgr(pager, 2));
    EXPECT_FALSE(HasSgr(plain, 2) || HasSgr(plain, 4) || HasSgr(plain, 1)) << plain;
  }
}

// A node that newly pages the sysop rings the terminal's bell.
TEST_F(Term, NewPageRingsTheBell) {
  WriteBoard(2, {MakeRecord('D', "ONE"), MakeRecord('D', "TWO")});
  Start({"--interval", "200"});
  ASSERT_TRUE(term.WaitForText("TWO"));
  // The bell is flagged on a window that is not the one in front.
  term.Tmux({"set-option", "-g", "monitor-bell", "on"});
  term.Tmux({"set-option", "-g", "bell-action", "any"});
  term.Tmux({"new-window", "-d", "sleep 600"});
  auto bell = [&] { return term.Tmux({"display-message", "-p", "-t", "0", "#{window_bell_flag}"}); };
  EXPECT_EQ(bell(), "0\n");
  WriteBoard(2, {MakeRecord('D', "ONE"), MakeRecord('P', "TWO")});
  ASSERT_TRUE(term.WaitForText("Paging SysOp"));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (bell() != "1\n" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(bell(), "1\n");
}

// The live board: the simulator plays it, the monitor follows it, and an
// edit made in the terminal reaches the simulator, which reacts.
TEST_F(Term, FollowsTheHostSimulatorAndItsReactionToAnEdit) {
  int status = 0;
  kxterm::Run({KX_HOST_EXE, "--create", "--nodes", "10", "--once", "--quiet", "--seed", "16", path}, &status);
  ASSERT_EQ(status, 0);
  pid_t host = fork();
  if (host == 0) {
    int log = open((dir + "/host.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, 1);
    execl(KX_HOST_EXE, KX_HOST_EXE, "--rate", "20", "--seed", "16", path.c_str(), (char*)nullptr);
    _exit(127);
  }
  Start({"--interval", "100"});
  ASSERT_TRUE(term.WaitForText("10 nodes"));
  term.Keys({"Down", "Down", "Down", "Enter"});
  ASSERT_TRUE(term.WaitForText("Node Edit - Node 4"));
  term.Keys({"Tab", "Tab", "Tab", "Tab", "0", "Enter"});
  ASSERT_TRUE(term.WaitForText("Node 4 written."));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Has(Slurp(dir + "/host.log"), "operator: node offline until set back") &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Has(Slurp(dir + "/host.log"), "operator: node offline until set back")) << Slurp(dir + "/host.log");

  // Once the host stops, the screen settles on exactly what the file holds.
  kill(host, SIGTERM);
  waitpid(host, &status, 0);
  std::vector<uint8_t> file = ReadAll(path);
  auto matchesFile = [&](const std::string& s) {
    for (int n = 1; n <= 10; ++n) {
      NodeRecord r;
      DecodeNodeRecord(&file[RecordOffsetFor(10, n)], &r);
      std::string row = RowOf(s, n);
      if (!Has(row, StatusFlagText(r.statusFlag))) return false;
      if (!Has(row, std::string(r.name, FieldTextLength(r.name, REC_NAME_LEN)))) return false;
    }
    return true;
  };
  std::string last;
  EXPECT_TRUE(term.WaitFor(matchesFile, 20000, &last)) << last;
  EXPECT_TRUE(Has(RowOf(last, 4), "Node Offline")) << last;
}

// Seconds since local midnight at `t`.
int TimeOfDayAt(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

// An idle node, with bytes a board may leave behind its texts.
NodeRecord IdleNode() {
  NodeRecord r = MakeRecord(' ', "", "", "WAITING FOR CALLER", "Old note");
  std::memcpy(r.name, "\0LEFT OVER", 11);
  r.unused[0] = 0x12;
  r.unused[1] = 0x34;
  r.lastUpdate = 3600;
  return r;
}

class TermMerge : public Term {
 protected:
  // Opens node 2's form on an idle node 2 of three; `meanwhile` then lets
  // the board write while it is open. The operator changes only the
  // message, and Enter must keep what the board wrote: the file after it
  // is the board's file with the new message over node 2's and the time of
  // the write; nothing else changes.
  void EditOnlyTheMessage(const std::function<void()>& meanwhile) {
    WriteBoard(3, {MakeRecord('A', "NODE ONE"), IdleNode(), MakeRecord('0', "NODE THREE")});
    Start({"--interval", "200"});
    ASSERT_TRUE(term.WaitForText("WAITING FOR CALLER"));
    term.Keys({"Down", "Enter"});
    ASSERT_TRUE(term.WaitForText("Node Edit - Node 2"));
    meanwhile();
    std::vector<uint8_t> board = ReadAll(path);
    term.Keys({"Tab", "Tab", "Tab"});
    term.Keys(std::vector<std::string>(85, "BSpace"));
    term.Type("Back in 5");
    ASSERT_TRUE(term.WaitForText("[Back in 5"));
    std::time_t t0 = std::time(nullptr);
    term.Keys({"Enter"});
    ASSERT_TRUE(term.WaitForText("Node 2 written."));
    std::time_t t1 = std::time(nullptr);

    std::vector<uint8_t> after = ReadAll(path);
    ASSERT_EQ(after.size(), board.size());
    const size_t at = RecordOffsetFor(3, 2);
    std::memcpy(&board[at + REC_MESSAGE], "Back in 5", 10);
    int32_t stamp;
    std::memcpy(&stamp, &after[at + REC_LASTUPDATE], 4);
    const int lo = TimeOfDayAt(t0), hi = TimeOfDayAt(t1);
    if (lo <= hi) {
      EXPECT_TRUE(stamp >= lo && stamp <= hi) << stamp;
    }
    std::memcpy(&board[at + REC_LASTUPDATE], &stamp, 4);
    EXPECT_EQ(after, board);
    NodeRecord written;
    DecodeNodeRecord(&after[at], &written);
    callerShown = std::string(written.name, FieldTextLength(written.name, REC_NAME_LEN));
    EXPECT_FALSE(callerShown.empty()) << "the caller is gone";
    EXPECT_TRUE(term.WaitFor([&](const std::string& s) {
      return Has(RowOf(s, 2), callerShown) && Has(RowOf(s, 2), "Back in 5");
    })) << term.Screen();
  }
  std::string callerShown;
};

// Another process writes a caller into node 2 while its form is open.
TEST_F(TermMerge, EditKeepsTheCallerAnotherProcessWroteMeanwhile) {
  NodeRecord caller = MakeRecord('O', "JOHN DOE", "SPRINGFIELD", "LOGGING ON");
  caller.mailWaiting = 1;
  caller.unused[0] = 0x56;
  caller.lastUpdate = 7200;
  EditOnlyTheMessage([&] { ASSERT_TRUE(BoardWritesRecord(path, 3, 2, caller)); });
  EXPECT_EQ(callerShown, "JOHN DOE");
}

// The host simulator, playing node 2 alone, logs a caller on while the
// form is open; it is stopped before Enter, so what it left is known.
TEST_F(TermMerge, EditKeepsTheCallerTheHostSimulatorLoggedOn) {
  EditOnlyTheMessage([&] {
    const std::string log = dir + "/host.log";
    pid_t host = fork();
    if (host == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      execl(KX_HOST_EXE, KX_HOST_EXE, "--node", "2", "--rate", "10", "--seed", "28", path.c_str(), (char*)nullptr);
      _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Has(Slurp(log), "[caller logs on]") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(host, SIGTERM);
    int status = 0;
    waitpid(host, &status, 0);
    ASSERT_TRUE(Has(Slurp(log), "Node 2: ") && Has(Slurp(log), "[caller logs on]")) << Slurp(log);
  });
}

// The one-command demo in a terminal: the live board comes up, an edit
// made there reaches the file, and the simulator reacts to it. It runs on
// the programs under test (--no-build): a build here would relink them
// under the feet of the tests running beside it.
TEST_F(Term, DemoRunsTheLiveBoardInTheTerminal) {
  std::string script = dir + "/demo.sh";
  std::ofstream out(script);
  out << "#!/bin/sh\n'" << KX_SOURCE_DIR << "/scripts/demo' --term --no-build --dir '" << dir << "/demo' --build '"
      << KX_BUILD_DIR << "' -- --seed 16\necho \"DEMO-EXIT=$?\"\nexec sleep 600\n";
  out.close();
  chmod(script.c_str(), 0755);
  term.Tmux({"-f", "/dev/null", "new-session", "-d", "-x", "110", "-y", "28", script});
  ASSERT_TRUE(term.WaitForText("20 nodes", 120000));
  ASSERT_TRUE(term.WaitForText("q quit"));
  term.Keys({"Down", "Enter"});
  ASSERT_TRUE(term.WaitForText("Node Edit - Node 2"));
  term.Keys({"Tab", "Tab", "Tab", "Tab", "x", "Enter"});
  ASSERT_TRUE(term.WaitForText("Node 2 written."));
  std::string log = dir + "/demo/host.log";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Has(Slurp(log), "operator: Drop to DOS NOW!") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Has(Slurp(log), "Node 2: Node Offline")) << Slurp(log);
  EXPECT_TRUE(Has(Slurp(log), "operator: Drop to DOS NOW!")) << Slurp(log);
  term.Keys({"q"});
  ASSERT_TRUE(term.WaitForText("DEMO-EXIT=0"));
}

// The largest board: node 65535 is reached with End and its edit lands on
// exactly its own 189 bytes, far beyond where a signed 16-bit number wraps.
TEST_F(Term, LastNodeOfTheLargestBoardIsEditedInPlace) {
  std::vector<NodeRecord> recs(65535, MakeRecord('D', "CALLER"));
  recs.back() = MakeRecord('D', "LAST ONE");
  WriteBoard(65535, recs);
  std::vector<uint8_t> before = ReadAll(path);
  Start({"--interval", "200"});
  ASSERT_TRUE(term.WaitForText("65535 nodes"));
  term.Keys({"End"});
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return Has(RowOf(s, 65535), "LAST ONE"); }));
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitForText("Node Edit - Node 65535"));
  term.Type("X");
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitForText("Node 65535 written."));
  std::vector<uint8_t> after = ReadAll(path);
  ASSERT_EQ(after.size(), before.size());
  uint32_t start = RecordOffsetFor(65535, 65535);
  size_t changed = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == before[i]) continue;
    ASSERT_GE(i, start) << "byte " << i << " changed outside the record";
    ++changed;
  }
  EXPECT_GT(changed, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after[start + REC_NAME])), "LAST ONEX");
}

// A signal during a lock wait ends the program at once: no ten-second
// wait, nothing written, no message, the terminal restored.
TEST_F(Term, SignalDuringALockWaitEndsAtOnce) {
  WriteBoard(2, {MakeRecord('D', "ONE"), MakeRecord('D', "TWO")});
  std::vector<uint8_t> before = ReadAll(path);
  Start({"--interval", "200"});
  ASSERT_TRUE(term.WaitForText("TWO"));
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitForText("Node Edit - Node 1"));
  term.Type("Z");
  LockHolder host(path, RecordOffsetFor(2, 1), NODE_RECORD_SIZE);
  ASSERT_TRUE(host.locked());
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitForText("Node is locked: waiting"));
  auto start = std::chrono::steady_clock::now();
  kill(term.MonitorPid(), SIGTERM);
  EXPECT_EQ(term.WaitForExit(), 143);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(term.TerminalRestored());
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_FALSE(Has(Slurp(dir + "/stderr.txt"), "Unable to set file lock")) << Slurp(dir + "/stderr.txt");
}

// The form takes keys only while it is drawn: on a screen too small for it
// the bottom line says how large it must be, typing writes nothing, and
// Escape still cancels.
TEST_F(Term, FormTooSmallToShowTakesOnlyEscape) {
  WriteBoard(2, {MakeRecord('D', "ONE"), MakeRecord('D', "TWO")});
  std::vector<uint8_t> before = ReadAll(path);
  Start({"--interval", "200"});
  ASSERT_TRUE(term.WaitForText("TWO"));
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitForText("Node Edit - Node 1"));
  term.Tmux({"resize-window", "-t", "0", "-x", "60", "-y", "15"});
  ASSERT_TRUE(term.WaitForText("The edit form needs 76x20 (this is 60x15)"));
  EXPECT_FALSE(Has(term.Screen(), "Node Edit"));
  term.Type("q");
  term.Keys({"Enter", "Tab", "Space"});
  term.Tmux({"resize-window", "-t", "0", "-x", "120", "-y", "30"});
  ASSERT_TRUE(term.WaitForText("Node Edit - Node 1"));
  std::string form = term.SettledScreen();
  EXPECT_TRUE(Has(form, "Name:      [ONE ")) << form;  // nothing typed into it
  EXPECT_EQ(ReadAll(path), before);

  term.Tmux({"resize-window", "-t", "0", "-x", "60", "-y", "15"});
  ASSERT_TRUE(term.WaitForText("The edit form needs"));
  term.Keys({"Escape"});
  // The list's hints as the monitor draws them at each width (tmux passes a
  // resize on a moment after it shows it).
  const std::string narrow = "Enter edit  ? keys  q quit", wide = "PgUp PgDn Home End move";
  ASSERT_TRUE(term.WaitForText(narrow));
  term.Tmux({"resize-window", "-t", "0", "-x", "120", "-y", "30"});
  ASSERT_TRUE(term.WaitForText(wide));
  EXPECT_FALSE(Has(term.SettledScreen(), "Node Edit"));
  EXPECT_EQ(ReadAll(path), before);
  // On a screen too small for it the form does not open.
  term.Tmux({"resize-window", "-t", "0", "-x", "60", "-y", "15"});
  ASSERT_TRUE(term.WaitFor([&](const std::string&) { return Has(term.BottomLine(), narrow); }));
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitForText("The edit form needs 76x20 (this is 60x15)."));
  EXPECT_FALSE(Has(term.Screen(), "Node Edit"));
}

// The read when the form opens waits for a record the board holds, with its
// countdown in the bottom line from ten seconds to one. Keys typed during
// the wait are dropped when it ends; Escape gives it up at once, with
// nothing read or written; a lock held through the whole wait is said in a
// box naming the node, and the monitor goes on.
TEST_F(Term, ReadWaitDropsTypedKeysCanBeGivenUpAndOutlasted) {
  WriteBoard(3, {MakeRecord('D', "ONE"), MakeRecord('D', "TWO"), MakeRecord('D', "THREE")});
  std::vector<uint8_t> before = ReadAll(path);
  Start({"--interval=200"});
  ASSERT_TRUE(term.WaitForText("THREE"));
  term.Keys({"End"});
  {
    LockHolder host(path, RecordOffsetFor(3, 3), NODE_RECORD_SIZE);
    ASSERT_TRUE(host.locked());
    term.Keys({"Enter"});
    ASSERT_TRUE(term.WaitForText("Node is locked: waiting 10 s to read it (Esc gives up)"));
    term.Keys({"Enter", "Enter"});  // typed during the wait: dropped
    term.Type("x");
    term.Screen();  // one more round with the tmux server: the keys are in the terminal's input by now
    host.Release();
    ASSERT_TRUE(term.WaitForText("Node Edit - Node 3"));
    std::string form = term.SettledScreen();
    EXPECT_TRUE(Has(form, "Name:      [THREE ")) << form;
    EXPECT_EQ(ReadAll(path), before);
    term.Keys({"Escape"});
    ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "Node Edit"); }));
  }
  {
    LockHolder host(path, RecordOffsetFor(3, 3), NODE_RECORD_SIZE);
    ASSERT_TRUE(host.locked());
    term.Keys({"Enter"});
    ASSERT_TRUE(term.WaitForText("to read it (Esc gives up)"));
    term.Keys({"Escape"});
    ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "waiting") && Has(s, "q quit"); }, 3000));
    EXPECT_FALSE(Has(term.Screen(), "Node Edit"));

    term.Keys({"Enter"});
    ASSERT_TRUE(term.WaitForText("Node is locked: waiting 10 s to read it"));
    ASSERT_TRUE(term.WaitForText("Node is locked: waiting 1 s to read it"));
    ASSERT_TRUE(term.WaitForText("Node 3 stayed locked by the board"));
    EXPECT_FALSE(Has(term.Screen(), "waiting 1 s")) << term.Screen();
    term.Keys({"Enter"});
    ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "stayed locked") && Has(s, "q quit"); }));
  }
  EXPECT_FALSE(Has(term.Screen(), "Node Edit"));
  EXPECT_FALSE(Has(term.Screen(), "EXIT="));
  EXPECT_EQ(ReadAll(path), before);
  // Nothing stopped: once the lock is gone the node opens as any other.
  term.Keys({"Enter"});
  EXPECT_TRUE(term.WaitForText("Node Edit - Node 3"));
}

// A usernet file replaced under the monitor (a restore, the simulator's
// --create: a new file renamed over the path) is said in the title, in the
// alert colours.
TEST_F(Term, TitleSaysTheFileWasReplaced) {
  WriteBoard(2, {MakeRecord('D', "ONE"), MakeRecord('D', "TWO")});
  Start({"--interval", "200"});
  ASSERT_TRUE(term.WaitForText("TWO"));
  EXPECT_FALSE(Has(term.Screen(), "replaced"));
  std::string fresh = dir + "/fresh.dat";
  WriteAll(fresh, UsernetImage(152, 2, {MakeRecord('D', "NEW ONE"), MakeRecord('D', "NEW TWO")}));
  ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
  ASSERT_TRUE(term.WaitForText("Kestrix/2 v1.12 - usernet file replaced: restart to follow it"));
  std::string title = Lines(term.Screen(true))[0];
  EXPECT_TRUE(HasSgr(title, 41) && HasSgr(title, 33)) << title;
  EXPECT_TRUE(Has(RowOf(term.Screen(), 1), "ONE")) << "the rows still come from the open file";
}

// The smaller things a sysop meets in the form: '_' picks NoCaller (clear)
// as the form shows it, Ctrl+U clears a field, Space on OK writes and says
// so as Enter does, and Escape then q (typed quickly) closes the form and
// quits.
TEST_F(Term, FormKeysAsTheyAreShown) {
  WriteBoard(2, {MakeRecord('D', "ONE", "TOWN"), MakeRecord('D', "TWO")});
  Start({"--interval", "200"});
  ASSERT_TRUE(term.WaitForText("TWO"));
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitForText("Node Edit - Node 1"));
  term.Keys({"C-u"});
  term.Type("NEW");
  term.Keys({"Tab", "Tab", "Tab", "Tab"});
  term.Type("_");
  ASSERT_TRUE(term.WaitForText("(*) _ NoCaller (clear)"));
  term.Keys({"Tab", "Tab", "Space"});  // Space on OK
  ASSERT_TRUE(term.WaitForText("Node 1 written."));
  std::vector<uint8_t> file = ReadAll(path);
  NodeRecord r;
  DecodeNodeRecord(&file[RecordOffsetFor(2, 1)], &r);
  EXPECT_EQ(r.statusFlag, ' ');
  EXPECT_EQ(std::string(r.name), "NEW");
  EXPECT_EQ(std::string(r.city, 4), "TOWN");

  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitForText("Node Edit - Node 1"));
  term.Keys({"Escape", "q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// Each field takes its limit of characters and refuses one more; what was
// taken reaches the file whole.
TEST_F(Term, EachFieldTakesItsLimitAndRefusesOneMore) {
  WriteBoard(1, {MakeRecord('D', "ONE", "TOWN", "DOING", "HELLO")});
  Start({"--interval", "200"});
  ASSERT_TRUE(term.WaitForText("ONE"));
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitForText("Node Edit - Node 1"));
  const struct Field {
    int limit;
    char letter;
  } fields[] = {{25, 'n'}, {24, 'c'}, {48, 'o'}, {79, 'm'}};
  for (const Field& f : fields) {
    term.Keys({"C-u"});
    term.Type(std::string(size_t(f.limit), f.letter) + "Z");  // one past the limit
    term.Keys({"Tab"});
  }
  term.Keys({"Enter"});  // from the statuses: Enter writes from anywhere but Cancel
  ASSERT_TRUE(term.WaitForText("Node 1 written."));
  std::vector<uint8_t> file = ReadAll(path);
  NodeRecord r;
  DecodeNodeRecord(&file[RecordOffsetFor(1, 1)], &r);
  EXPECT_EQ(std::string(r.name, FieldTextLength(r.name, REC_NAME_LEN)), std::string(25, 'N'));
  EXPECT_EQ(std::string(r.city, FieldTextLength(r.city, REC_CITY_LEN)), std::string(24, 'C'));
  EXPECT_EQ(std::string(r.operation, FieldTextLength(r.operation, REC_OPERATION_LEN)), std::string(48, 'O'));
  EXPECT_EQ(std::string(r.message, FieldTextLength(r.message, REC_MESSAGE_LEN)), std::string(79, 'm'));
}

}  // namespace

// The file deleted under a running monitor: the read failure is told once,
// in a box that takes the quit keys, and the list it leaves behind takes
// them too however short the interval. Several ticks pass with the box
// closed (the clock moves on twice) before q is typed, so a box raised
// again at a later tick would have stood in its way.
TEST_F(Term, QuitsWhileTheFileIsGone) {
  WriteBoard(2, {MakeRecord('D', "ONE"), MakeRecord('D', "TWO")});
  struct Case {
    const char* interval;
    bool closeBoxFirst;
    const char* quitKey;
  } cases[] = {
      {"100", false, "q"},  {"100", true, "q"},  {"1000", false, "F3"},
      {"1000", true, "q"},  {"1000", true, "F3"}, {"100", false, "M-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interval) + " ms, " + (c.closeBoxFirst ? "box closed, " : "in the box, ") + c.quitKey);
    WriteBoard(2, {MakeRecord('D', "ONE"), MakeRecord('D', "TWO")});
    TermSession session;
    session.Start(dir, {"--file", path, "--interval", c.interval});
    ASSERT_TRUE(session.WaitForText("TWO"));
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(session.WaitForText("1ERROR Line 665"));
    EXPECT_TRUE(Has(session.BottomLine(), "q quit")) << session.BottomLine();
    if (c.closeBoxFirst) {
      session.Keys({"Enter"});
      ASSERT_TRUE(session.WaitForText("cannot be read"));
      std::string clock = Lines(session.Screen())[0].substr(100);
      std::string seen;
      int moves = 0;
      ASSERT_TRUE(session.WaitFor(
          [&](const std::string& s) {
            if (Has(s, "Line 665")) return true;
            std::string now = Lines(s)[0].substr(100);
            if (now != clock) ++moves, clock = now;
            return moves >= 2;
          },
          20000, &seen));
      EXPECT_FALSE(Has(seen, "Line 665")) << "the box came back:\n" << seen;
      EXPECT_TRUE(Has(RowOf(seen, 2), "TWO")) << "the rows stay as last read";
    }
    session.Keys({c.quitKey});
    EXPECT_EQ(session.WaitForExit(), 0);
    EXPECT_TRUE(session.TerminalRestored());
  }
}

// Where the terminal's cursor stands, as tmux keeps it for the pane.
std::string CursorAt(TermSession& session) {
  std::string at = session.Tmux({"display-message", "-p", "-t", "0", "#{cursor_x},#{cursor_y}"});
  return at.empty() ? at : at.substr(0, at.size() - 1);
}

bool WaitForCursor(TermSession& session, const std::string& want) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string at;
  while ((at = CursorAt(session)) != want && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(at, want);
  return at == want;
}

// Console screen readers and braille displays follow the cursor: it stands
// at the start of the selected row after every move (also while the ticks
// redraw the title), in the name field in the form, and in a box's text,
// on terminals with and without a way to hide it. (A VT100 has no Home,
// End or page keys: the arrows alone move there.)
TEST_F(Term, CursorStandsOnTheSelectedRow) {
  // 30 lines: the list on rows 2 to 28, the form's top left at 22,5.
  struct Move {
    const char* key;
    int times;
    const char* cursor;
  } moves[] = {{"Down", 1, "0,3"}, {"Down", 30, "0,28"}, {"Up", 1, "0,27"}, {"Up", 40, "0,2"}};
  for (const char* type : {"vt100", "linux"}) {
    SCOPED_TRACE(type);
    WriteNumberedBoard(40);
    TermSession session;
    session.Start(dir, {"--file", path, "--interval", "100"}, 120, 30, std::string("TERM=") + type);
    ASSERT_TRUE(session.WaitForText("CALLER 27"));
    WaitForCursor(session, "0,2");
    for (const Move& m : moves) {
      SCOPED_TRACE(m.key);
      session.Keys(std::vector<std::string>(size_t(m.times), m.key));
      WaitForCursor(session, m.cursor);
    }
    session.Keys({"Down", "Enter"});
    ASSERT_TRUE(session.WaitForText("Node Edit - Node 2"));
    WaitForCursor(session, std::to_string(22 + 14 + int(std::strlen("CALLER 2"))) + ",7");
    session.Keys({"Escape"});
    WaitForCursor(session, "0,3");
    unlink(path.c_str());
    ASSERT_TRUE(session.WaitForText("1ERROR Line 665"));
    std::string s = session.Screen();
    std::string line = Lines(s)[13];
    size_t at = line.find("Read permission failure.");
    ASSERT_NE(at, std::string::npos) << s;
    int textX = 0;  // in columns: the box's sides take several bytes in UTF-8
    for (size_t i = 0; i < at; ++i) textX += (uint8_t(line[i]) & 0xC0) != 0x80;
    WaitForCursor(session, std::to_string(textX) + ",13");
    session.Keys({"q"});
    EXPECT_EQ(session.WaitForExit(), 0);
  }
}

// With --no-clock an idle screen sends nothing: over the ticks of more
// than a second (seen in the monitor's read calls) it writes not a byte;
// the same run with the clock writes the title's time.
TEST_F(Term, NoClockSendsNothingWhileIdle) {
  WriteNumberedBoard(3);
  for (bool clock : {true, false}) {
    SCOPED_TRACE(clock ? "with the clock" : "--no-clock");
    TermSession session;
    std::vector<std::string> args = {"--file", path, "--interval", "300"};
    if (!clock) args.push_back("--no-clock");
    session.Start(dir, args);
    ASSERT_TRUE(session.WaitForText("CALLER 3"));
    std::string title = Lines(session.SettledScreen())[0];
    EXPECT_EQ(Has(title, ":"), clock) << title;
    EXPECT_TRUE(Has(title, "3 nodes")) << title;
    pid_t monitor = session.MonitorPid();
    ASSERT_GT(monitor, 0);
    auto io = [&](const char* what) {
      std::string text = Slurp("/proc/" + std::to_string(monitor) + "/io");
      size_t at = text.find(what);
      return at == std::string::npos ? -1LL : std::atoll(text.c_str() + at + std::strlen(what));
    };
    const long long reads = io("syscr: "), written = io("wchar: ");
    ASSERT_GE(reads, 0);
    // Each tick reads the three records: five ticks span 1.2 s at least.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (io("syscr: ") < reads + 15 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_GE(io("syscr: "), reads + 15);
    EXPECT_EQ(io("wchar: ") > written, clock);
    session.Keys({"q"});
    EXPECT_EQ(session.WaitForExit(), 0);
  }
}
