// kestrix2-term in line mode, as it runs where the terminal cannot place
// the cursor (TERM=dumb, TERM unset) or with --lines: in tmux, against a
// usernet file another process writes as a board does.
#include "tmux_fixture.h"

#include <algorithm>
#include <ctime>

using namespace kxtest;
using namespace kxterm;

namespace {

class TermLines : public ::testing::Test {
 protected:
  std::string dir, path;

  void SetUp() override {
    char tmpl[] = "/tmp/kxlines.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/usernet.dat";
    std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
};

// The lines of the screen from the one that starts with `first` on, the
// blank ones below the last left out.
std::vector<std::string> LinesFrom(const std::string& screen, const std::string& first) {
  std::vector<std::string> all = Lines(screen), out;
  bool on = false;
  for (const std::string& line : all) {
    on = on || line.rfind(first, 0) == 0;
    if (on) out.push_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Waits for the last line on screen to be `prompt` (a question waits for
// its answer there), then answers it.
void Answer(TermSession& session, const std::string& prompt, const std::string& answer) {
  std::string last;
  bool asked = session.WaitFor(
      [&](const std::string& s) {
        std::vector<std::string> lines = LinesFrom(s, "Kestrix/2");
        return !lines.empty() && lines.back() == prompt;
      },
      20000, &last);
  ASSERT_TRUE(asked) << "never asked \"" << prompt << "\"; the screen was:\n" << last;
  if (!answer.empty()) session.Type(answer);
  session.Keys({"Enter"});
}

// The node list once, one line for a node that changes (and the alert it
// raises), an edit field by field with Enter keeping a value, written
// under the lock with exactly its bytes changed, and q: on a dumb
// terminal, with TERM unset, on a type no terminfo describes, with --lines
// on a terminal that could do more, and without UTF-8 (where the code page's glyphs are '?', and a
// value kept is still written back as it was read, not as shown).
TEST_F(TermLines, ListChangesAndEditAsLines) {
  struct Case {
    const char* name;
    const char* env;
    std::vector<std::string> args;
    const char* city;  // node 2's city as shown
  } cases[] = {
      {"TERM=dumb", "TERM=dumb LC_ALL=C.UTF-8", {}, "Z\u00FCRICH"},
      {"TERM unset", "env -u TERM LC_ALL=C.UTF-8", {}, "Z\u00FCRICH"},
      {"unknown TERM", "TERM=kx-no-such-terminal LC_ALL=C.UTF-8", {}, "Z\u00FCRICH"},
      {"--lines", "TERM=screen LC_ALL=C.UTF-8", {"--lines"}, "Z\u00FCRICH"},
      {"not UTF-8", "TERM=dumb LC_ALL=C", {}, "Z?RICH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(path, UsernetImage(152, 3,
                                {MakeRecord('D', "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME", "Back soon"),
                                 MakeRecord('0', "ANN", "Z\x81RICH"), MakeRecord(' ')}));
    std::vector<uint8_t> before = ReadAll(path);
    TermSession session;
    std::vector<std::string> args = {"--file", path, "--interval", "200"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    session.Start(dir, args, 200, 50, c.env);
    ASSERT_TRUE(session.WaitForText("Node 3: "));
    const std::string node2 = std::string("Node 2: Node Offline, ANN, ") + c.city + ", No Operation Logged, No Message";
    std::vector<std::string> expect = {
        "Kestrix/2 v1.12  " + path + "  3 nodes; ? lists the commands",
        "Node 1: In DOOR, JOHN DOE, SPRINGFIELD, PLAYING A DOOR GAME, Back soon",
        node2,
        "Node 3: NoCaller (clear), , , No Operation Logged, No Message",
    };
    EXPECT_EQ(LinesFrom(session.SettledScreen(), "Kestrix/2"), expect);

    ASSERT_TRUE(BoardWritesRecord(path, 3, 3, MakeRecord('P', "NEW CALLER", "DAYTON", "PAGING THE SYSOP")));
    ASSERT_TRUE(session.WaitForText("Node 3: Paging SysOp"));
    ASSERT_TRUE(session.WaitForText("Node 3 is paging the sysop"));
    // The alerts have a reader of their own: the alert and the changed line
    // come in the order their readers met the change.
    std::vector<std::string> got = LinesFrom(session.SettledScreen(), "Kestrix/2");
    ASSERT_EQ(got.size(), expect.size() + 2);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4), expect);
    std::vector<std::string> added(got.begin() + 4, got.end());
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, (std::vector<std::string>{"Node 3 is paging the sysop",
                                               "Node 3: Paging SysOp, NEW CALLER, DAYTON, PAGING THE SYSOP, No Message"}));

    std::vector<uint8_t> atEdit = ReadAll(path);
    session.Type("e 2");
    session.Keys({"Enter"});
    Answer(session, "Name [ANN]:", "john smith");
    Answer(session, std::string("City [") + c.city + "]:", "");
    Answer(session, "Operation []:", "reading mail");
    Answer(session, "Message []:", "Call me");
    Answer(session, "Status [0 Node Offline] (its letter, _ for NoCaller (clear), ? lists them):", "t");
    Answer(session, "Mail waiting [n] (y or n):", "y");
    std::time_t t0 = std::time(nullptr);
    Answer(session, "Write it? [y] (y or n):", "");
    ASSERT_TRUE(session.WaitForText("Node 2 written."));
    std::time_t t1 = std::time(nullptr);
    const std::string edited = std::string("Node 2: File Transfer, JOHN SMITH, ") + c.city + ", READING MAIL, Call me";
    std::vector<std::string> shown = LinesFrom(session.SettledScreen(), "e 2");
    std::vector<std::string> wantShown = {
        "e 2",
        "Editing " + node2,
        "Enter keeps a value, - clears it, . cancels.",
        "Name [ANN]: john smith",
        std::string("City [") + c.city + "]:",
        "Operation []: reading mail",
        "Message []: Call me",
        "Status [0 Node Offline] (its letter, _ for NoCaller (clear), ? lists them): t",
        "Mail waiting [n] (y or n): y",
        edited,
        "Write it? [y] (y or n):",
        "Node 2 written.",
        edited,
    };
    EXPECT_EQ(shown, wantShown);

    std::vector<uint8_t> after = ReadAll(path);
    ASSERT_EQ(after.size(), atEdit.size());
    const uint32_t start = RecordOffsetFor(3, 2);
    for (size_t i = 0; i < after.size(); ++i)
      if (i < start || i >= start + NODE_RECORD_SIZE) {
        ASSERT_EQ(after[i], atEdit[i]) << "byte " << i;
      }
    std::vector<uint8_t> want(atEdit.begin() + start, atEdit.begin() + start + NODE_RECORD_SIZE);
    want[REC_STATUSFLAG] = 'T';
    want[REC_MAILWAITING] = 1;
    std::memcpy(&want[REC_NAME], "JOHN SMITH", 11);
    std::memcpy(&want[REC_OPERATION], "READING MAIL", 13);
    std::memcpy(&want[REC_MESSAGE], "Call me", 8);
    for (int i = 0; i < REC_LASTUPDATE; ++i) EXPECT_EQ(after[start + i], want[size_t(i)]) << "record byte " << i;
    NodeRecord written;
    DecodeNodeRecord(&after[start], &written);
    std::tm a{}, b{};
    localtime_r(&t0, &a);
    localtime_r(&t1, &b);
    int lo = a.tm_hour * 3600 + a.tm_min * 60 + a.tm_sec, hi = b.tm_hour * 3600 + b.tm_min * 60 + b.tm_sec;
    if (lo <= hi) {
      EXPECT_GE(written.lastUpdate, lo);
      EXPECT_LE(written.lastUpdate, hi);
    }

    session.Type("q");
    session.Keys({"Enter"});
    EXPECT_EQ(session.WaitForExit(), 0);
    EXPECT_TRUE(session.TerminalRestored());
  }
}

// The other commands and the answers that are not taken: help, a node
// that does not exist, a value too long or that the code page cannot
// hold (asked again), "." giving the edit up with nothing written, a flag
// the edit has no name for (told at once, and kept when every value is
// kept: only the time changes), the file gone (q still quits).
TEST_F(TermLines, CommandsRefuseWhatTheyCannotTake) {
  WriteAll(path, UsernetImage(152, 2, {MakeRecord('D', "ONE"), MakeRecord('I', "TWO")}));
  std::vector<uint8_t> before = ReadAll(path);
  TermSession session;
  session.Start(dir, {"--file", path, "--interval", "100"}, 200, 60, "TERM=dumb LC_ALL=C.UTF-8");
  ASSERT_TRUE(session.WaitForText("Node 2: "));
  session.Type("?");
  session.Keys({"Enter"});
  ASSERT_TRUE(session.WaitForText("  e N   edit node N, field by field: Enter keeps a value, - clears it, . cancels"));
  ASSERT_TRUE(session.WaitForText("  q     quit"));
  // Each command is typed once the one before has been answered: the
  // terminal echoes what is typed at once, and an echo landing before the
  // answer to the line before would share that answer's line.
  auto refusals = [](const std::string& screen) {
    size_t n = 0;
    for (const std::string& line : Lines(screen)) n += line == "e N edits node N, from 1 to 2.";
    return n;
  };
  size_t typed = 0;
  for (const char* bad : {"e 3", "e", "e 0", "e x"}) {
    session.Type(bad);
    session.Keys({"Enter"});
    ++typed;
    std::string last;
    ASSERT_TRUE(session.WaitFor([&](const std::string& s) { return refusals(s) >= typed; }, 20000, &last))
        << "no answer to \"" << bad << "\"; the screen was:\n" << last;
  }
  session.Type("zap");
  session.Keys({"Enter"});
  ASSERT_TRUE(session.WaitForText("Unknown command zap; ? lists the commands."));
  std::string s = session.Screen();
  EXPECT_EQ(refusals(s), 4u) << s;

  session.Type("e 1");
  session.Keys({"Enter"});
  Answer(session, "Name [ONE]:", std::string(26, 'X'));
  ASSERT_TRUE(session.WaitForText("Name takes at most 25 characters; type it again."));
  Answer(session, "Name [ONE]:", "\u20AC");
  ASSERT_TRUE(session.WaitForText("\"\u20AC\" cannot be stored in the usernet file; type it again."));
  Answer(session, "Name [ONE]:", "-");
  Answer(session, "City []:", ".");
  ASSERT_TRUE(session.WaitForText("Nothing was written."));
  EXPECT_EQ(ReadAll(path), before);

  session.Type("e 2");
  session.Keys({"Enter"});
  Answer(session, "Name [TWO]:", "");
  // Told before the first question, so on screen once it was asked.
  std::vector<std::string> told = LinesFrom(session.Screen(), "e 2");
  ASSERT_GE(told.size(), 3u) << session.Screen();
  EXPECT_EQ(std::vector<std::string>(told.begin(), told.begin() + 3),
            (std::vector<std::string>{"e 2", "Unknown Flag Encountered", "ERROR Line 956"}));
  Answer(session, "City []:", "");
  Answer(session, "Operation []:", "");
  Answer(session, "Message []:", "");
  Answer(session, "Status [none] (its letter, _ for NoCaller (clear), ? lists them):", "");
  Answer(session, "Mail waiting [n] (y or n):", "");
  Answer(session, "Write it? [y] (y or n):", "");
  ASSERT_TRUE(session.WaitForText("Node 2 written."));
  std::vector<uint8_t> after = ReadAll(path);
  ASSERT_EQ(after.size(), before.size());
  const size_t time = RecordOffsetFor(2, 2) + REC_LASTUPDATE;
  for (size_t i = 0; i < after.size(); ++i) {
    if (i < time || i >= time + 4) ASSERT_EQ(after[i], before[i]) << "byte " << i;
  }

  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_TRUE(session.WaitForText("1ERROR Line 665"));
  session.Type("q");
  session.Keys({"Enter"});
  EXPECT_EQ(session.WaitForExit(), 0);
  s = session.Screen();
  size_t said = 0;
  for (const std::string& line : Lines(s)) said += line == "Read permission failure.";
  EXPECT_EQ(said, 1u) << s;
}

}  // namespace
