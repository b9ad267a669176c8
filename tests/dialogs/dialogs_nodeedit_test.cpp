// The node edit dialog against a real usernet file, driven with real keys
// and clicks: the flag buttons both ways, mail waiting, the texts and their
// limits, the bytes an edit must keep, the last update time, and OK while
// another process holds the record's lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/poller.h"
#include "core/record.h"
#include "dialogs/dialogs.h"
#include "resources/resources.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "tests/core/usernet_fixture.h"
#include "tests/dialogs/dlg_fixture.h"
#include "tests/dialogs/gpi_trace.h"

using namespace dlgtest;

namespace {

constexpr int NODES = 3;
const char* const UNKNOWN_FLAG = "Unknown Flag Encountered\rERROR Line 956";
const char* const LOCK_REFUSED = "Unable to set file lock.\rThis node is being updated.";

class NodeEditDialog : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    path = dir + "/usernet.dat";
    savedLockWait = recordLockWaitMs;
    recordLockWaitMs = 300;
  }
  void TearDown() override {
    recordLockWaitMs = savedLockWait;
    DialogTest::TearDown();
  }
  // Node 2 holds `record`, its neighbours fixed records of their own.
  void WriteNode2(const NodeRecord& record) {
    CloseUsernetFile();
    kxtest::WriteUsernet(path, {MakeRecord('A', "NODE ONE", "", "", ""), record,
                            MakeRecord('0', "NODE THREE", "", "", "")});
    OpenUsernet(path);
    selectedNode = 2;
    pmtest::ClearMessageBoxes();
    gpitrace::Clear();
  }
  NodeRecord Node2() { return RecordInFile(path, NODES, 2); }
  ULONG Edit(const std::function<void(HWND)>& drive) { return Edit(DialogSteps{drive}); }
  ULONG Edit(const DialogSteps& steps) { return RunDialog(NodeEditDlgProc, IDD_NODEEDIT, HWND_DESKTOP, steps); }
  std::vector<USHORT> CheckedButtons(HWND dlg) {
    std::vector<USHORT> on;
    for (const FlagButton& b : FlagButtonTable)
      if (IsChecked(dlg, b.buttonId)) on.push_back(b.buttonId);
    return on;
  }
  std::string path;
  int savedLockWait = 0;
};

// Flag to button when the dialog opens, button to flag on OK: each flag
// opens with its own button checked, and clicking the next row's button
// writes that row's flag.
TEST_F(NodeEditDialog, EveryFlagMapsToItsButtonAndBack) {
  for (int i = 0; i < 21; ++i) {
    const FlagButton& open = FlagButtonTable[i];
    const FlagButton& pick = FlagButtonTable[(i + 1) % 21];
    SCOPED_TRACE(std::string("flag '") + static_cast<char>(open.flag) + "' then " + pick.text);
    WriteNode2(MakeRecord(open.flag, "JOHN", "", "", ""));
    ULONG result = Edit([&](HWND dlg) {
      EXPECT_EQ(CheckedButtons(dlg), std::vector<USHORT>{open.buttonId});
      Click(dlg, pick.buttonId);
      EXPECT_EQ(CheckedButtons(dlg), std::vector<USHORT>{pick.buttonId});
      Click(dlg, DID_OK);
    });
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(Node2().statusFlag, pick.flag);
    EXPECT_TRUE(BoxTexts().empty());
  }
}

// A flag without a button is reported before the dialog shows, no button
// is checked, and OK without a choice writes the flag back as it was.
TEST_F(NodeEditDialog, UnknownFlagIsReportedAndKept) {
  const uint8_t flags[] = {'I', 'Q', 'z', 0x00, 0x01, 0x80, 0xFF};
  for (uint8_t flag : flags) {
    SCOPED_TRACE(static_cast<int>(flag));
    WriteNode2(MakeRecord(flag, "JOHN", "", "", ""));
    Edit([&](HWND dlg) {
      EXPECT_EQ(BoxTexts(), std::vector<std::string>{UNKNOWN_FLAG});
      EXPECT_TRUE(CheckedButtons(dlg).empty());
      TypeInto(dlg, ID_NODENAME, "jane");
      Click(dlg, DID_OK);
    });
    NodeRecord r = Node2();
    EXPECT_EQ(r.statusFlag, flag);
    EXPECT_STREQ(r.name, "JANE");
  }
}

TEST_F(NodeEditDialog, PickingAButtonReplacesAnUnknownFlag) {
  WriteNode2(MakeRecord('I', "JOHN", "", "", ""));
  Edit([&](HWND dlg) {
    Click(dlg, 415);
    Click(dlg, DID_OK);
  });
  EXPECT_EQ(Node2().statusFlag, 'O');
}

TEST_F(NodeEditDialog, MailWaitingBothWays) {
  struct Case { uint8_t stored; bool click; bool shownChecked; uint8_t written; };
  const Case cases[] = {
      {1, true, true, 0},  {0, true, false, 1},  {7, false, true, 1},
      {0, false, false, 0}, {0xFF, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stored));
    WriteNode2(MakeRecord('A', "JOHN", "", "", "", 0, c.stored));
    Edit([&](HWND dlg) {
      EXPECT_EQ(IsChecked(dlg, ID_MAILWAITING), c.shownChecked);
      if (c.click) Click(dlg, ID_MAILWAITING);
      Click(dlg, DID_OK);
    });
    EXPECT_EQ(Node2().mailWaiting, c.written);
  }
}

TEST_F(NodeEditDialog, ShowsTheRecordsTexts) {
  WriteNode2(MakeRecord('D', "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME", "Call me"));
  Edit([&](HWND dlg) {
    EXPECT_EQ(TextOf(dlg, ID_NODENAME), "JOHN DOE");
    EXPECT_EQ(TextOf(dlg, ID_NODECITY), "SPRINGFIELD");
    EXPECT_EQ(TextOf(dlg, ID_NODEOPERATION), "PLAYING A DOOR GAME");
    EXPECT_EQ(TextOf(dlg, ID_NODEMESSAGE), "Call me");
    // The first tab stop, the name, has the focus.
    EXPECT_EQ(QApplication::focusWidget(), Control(dlg, ID_NODENAME));
    Click(dlg, DID_CANCEL);
  });
}

// Name, city and operation go back upper-cased, a..z only: code page 437
// letters (here u-umlaut, 0x81, and e-acute, 0x82) stay as typed. The
// message is stored as typed.
TEST_F(NodeEditDialog, OkUpperCasesThreeTextsOnly) {
  WriteNode2(MakeRecord('A', "", "", "", ""));
  Edit([&](HWND dlg) {
    TypeInto(dlg, ID_NODENAME, "john smith");
    TypeInto(dlg, ID_NODECITY, "m\xC3\xBCnchen caf\xC3\xA9");
    TypeInto(dlg, ID_NODEOPERATION, "reading mail [1-9]");
    TypeInto(dlg, ID_NODEMESSAGE, "Call me, m\xC3\xBCller");
    Click(dlg, DID_OK);
  });
  NodeRecord r = Node2();
  EXPECT_STREQ(r.name, "JOHN SMITH");
  EXPECT_STREQ(r.city, "M\x81NCHEN CAF\x82");
  EXPECT_STREQ(r.operation, "READING MAIL [1-9]");
  EXPECT_STREQ(r.message, "Call me, m\x81ller");
}

// Each field refuses keystrokes past its limit and stores what it holds
// with one zero byte after it.
TEST_F(NodeEditDialog, FieldsTakeTheirLimits) {
  struct Case { USHORT id; size_t limit; size_t offset; };
  const Case cases[] = {
      {ID_NODENAME, 25, offsetof(NodeRecord, name)},
      {ID_NODECITY, 24, offsetof(NodeRecord, city)},
      {ID_NODEOPERATION, 48, offsetof(NodeRecord, operation)},
      {ID_NODEMESSAGE, 79, offsetof(NodeRecord, message)},
  };
  WriteNode2(MakeRecord('A', "", "", "", ""));
  Edit([&](HWND dlg) {
    for (const Case& c : cases) {
      TypeInto(dlg, c.id, std::string(90, 'W'));
      EXPECT_EQ(TextOf(dlg, c.id), std::string(c.limit, 'W')) << c.id;
    }
    Click(dlg, DID_OK);
  });
  NodeRecord r = Node2();
  for (const Case& c : cases) {
    const char* field = reinterpret_cast<const char*>(&r) + c.offset;
    EXPECT_EQ(std::string(field, c.limit), std::string(c.limit, 'W')) << c.id;
    EXPECT_EQ(field[c.limit], '\0') << c.id;
  }
}

// What the operator cannot change goes back as it was read: bytes 2 and 3,
// the bytes behind each text's zero byte, and the message's last byte. An
// emptied field stores a zero byte at its start and keeps the rest. A text
// that fills its whole field is cut to the entry field's limit.
TEST_F(NodeEditDialog, BytesBehindTheTextsArePreserved) {
  NodeRecord in = MakeRecord('T', "", "", "", "", 3723, 1);
  in.unused[0] = 0xAA;
  in.unused[1] = 0x55;
  std::memcpy(in.name, "BOB\0name-tail-bytes-xyz12", 26);
  std::memcpy(in.city, "OLDTOWN\0city-tail-bytes!", 25);
  std::memset(in.operation, 'O', sizeof in.operation);  // no zero byte at all
  std::memset(in.message, 'm', sizeof in.message);
  in.message[80] = '~';
  WriteNode2(in);
  const std::vector<uint8_t> before = RecordBytes(path, NODES, 2);
  const std::vector<uint8_t> node1 = RecordBytes(path, NODES, 1);
  const std::vector<uint8_t> node3 = RecordBytes(path, NODES, 3);

  Edit([&](HWND dlg) {
    EXPECT_EQ(TextOf(dlg, ID_NODENAME), "BOB");
    EXPECT_EQ(TextOf(dlg, ID_NODEOPERATION), std::string(48, 'O'));
    EXPECT_EQ(TextOf(dlg, ID_NODEMESSAGE), std::string(79, 'm'));
    TypeInto(dlg, ID_NODECITY, "");
    Click(dlg, DID_OK);
  });
  NodeRecord out = Node2();
  EXPECT_EQ(out.unused[0], 0xAA);
  EXPECT_EQ(out.unused[1], 0x55);
  EXPECT_EQ(std::memcmp(out.name, in.name, sizeof in.name), 0);
  EXPECT_EQ(out.city[0], '\0');
  EXPECT_EQ(std::memcmp(out.city + 1, in.city + 1, sizeof in.city - 1), 0);
  EXPECT_EQ(std::string(out.operation, 48), std::string(48, 'O'));
  EXPECT_EQ(out.operation[48], '\0');
  EXPECT_EQ(std::string(out.message, 79), std::string(79, 'm'));
  EXPECT_EQ(out.message[79], '\0');
  EXPECT_EQ(out.message[80], '~');
  // Only node 2's 189 bytes changed.
  EXPECT_EQ(RecordBytes(path, NODES, 1), node1);
  EXPECT_EQ(RecordBytes(path, NODES, 3), node3);
  EXPECT_NE(RecordBytes(path, NODES, 2), before);
}

static int32_t NowTimeOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

TEST_F(NodeEditDialog, OkStampsTheLocalTimeOfDay) {
  WriteNode2(MakeRecord('A', "JOHN", "", "", "", 5));
  int32_t before = NowTimeOfDay();
  Edit([&](HWND dlg) { Click(dlg, DID_OK); });
  int32_t after = NowTimeOfDay();
  int32_t stamp = Node2().lastUpdate;
  if (after >= before)
    EXPECT_TRUE(stamp >= before && stamp <= after) << stamp;
  else  // midnight passed meanwhile
    EXPECT_TRUE(stamp >= before || stamp <= after) << stamp;
}

TEST_F(NodeEditDialog, CancelWritesNothing) {
  WriteNode2(MakeRecord('A', "JOHN", "", "", "", 77, 1));
  const std::vector<uint8_t> before = FileBytes(path);
  Edit([&](HWND dlg) {
    TypeInto(dlg, ID_NODENAME, "someone else");
    Click(dlg, 425);
    Click(dlg, ID_MAILWAITING);
    Click(dlg, DID_CANCEL);
  });
  EXPECT_EQ(FileBytes(path), before);
  Edit([&](HWND) { Key(Qt::Key_Escape); });
  EXPECT_EQ(FileBytes(path), before);
}

// The last update is drawn once, as HH:MM:SS in dark blue over the dialog's
// own background, beside its label: further right on screens wider than
// 804 pels.
TEST_F(NodeEditDialog, DrawsTheLastUpdateTime) {
  struct Case { int32_t lastUpdate; LONG screen; const char* text; POINTL at; };
  const Case cases[] = {
      {0, 805, "00:00:00", {365, 19}},     {61, 804, "00:01:01", {275, 16}},
      {3600, 1024, "01:00:00", {365, 19}}, {45296, 640, "12:34:56", {275, 16}},
      {86399, 805, "23:59:59", {365, 19}}, {90000, 805, "25:00:00", {365, 19}},
      {-1, 805, "--:--:--", {365, 19}},    {360000, 804, "--:--:--", {275, 16}},
  };
  // The stated point is in pels of the reference font; the time keeps its
  // place beside "Last Update:" through the dialog's units at any font size.
  ForFontScales({1.0, 2.0}, [&](double) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.lastUpdate) + " on " + std::to_string(c.screen));
      WriteNode2(MakeRecord('A', "JOHN", "", "", "", c.lastUpdate));
      pmtest::SetScreenWidth(c.screen);
      Edit([&](HWND dlg) {
        pmtest::Pump();
        ASSERT_EQ(gpitrace::Drawn().size(), 1u);
        const gpitrace::DrawnString& d = gpitrace::Drawn()[0];
        EXPECT_EQ(d.hwnd, dlg);
        EXPECT_EQ(d.text, c.text);
        ExpectDrawnAt(dlg, 320, 133, c.at, c.screen > 804, d.at);
        EXPECT_EQ(d.color, CLR_DARKBLUE);
        EXPECT_EQ(d.backColor, CLR_BACKGROUND);
        EXPECT_EQ(d.backMix, BM_LEAVEALONE);
        EXPECT_TRUE(d.released);
        Click(dlg, DID_CANCEL);
      });
    }
  });
}

// What the operator sees: the time starts just right of the "Last Update:"
// label and its baseline lies within the label's height, at the normal
// font and at twice its size.
TEST_F(NodeEditDialog, LastUpdateTimeSitsBesideItsLabel) {
  ForFontScales({1.0, 2.0}, [&](double) {
    for (LONG screen : {804, 1280}) {
      SCOPED_TRACE(screen);
      WriteNode2(MakeRecord('A', "JOHN", "", "", "", 45296));
      pmtest::SetScreenWidth(screen);
      Edit([&](HWND dlg) {
        pmtest::Pump();
        ASSERT_EQ(gpitrace::Drawn().size(), 1u);
        const POINTL at = gpitrace::Drawn()[0].at;
        QWidget* label = Control(dlg, 105);
        const int h = pmtest::Widget(dlg)->height();
        const QRect g = label->geometry();  // Qt's, from the top
        const int right = g.right() + 1, bottom = h - (g.bottom() + 1), top = h - g.top();
        const double unit = pmtest::Widget(dlg)->width() / 320.0;
        EXPECT_GE(at.x, right) << "the time overlaps the label";
        EXPECT_LE(at.x, right + 8 * unit) << "the time floats away from the label";
        EXPECT_GE(at.y, bottom);
        EXPECT_LE(at.y, top);
        Click(dlg, DID_CANCEL);
      });
    }
  });
}

// Another process holding a lock on exactly node 2's bytes: a POSIX lock,
// which conflicts with whatever kind the program takes. The child keeps it
// until told to let go through a pipe.
class LockHolder {
 public:
  LockHolder(const std::string& path, off_t offset, off_t length) {
    int ready[2];
    if (pipe(go_) != 0 || pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only our ends stay open: the lock goes when the test lets go or ends.
      close(go_[1]);
      close(ready[0]);
      int fd = open(path.c_str(), O_RDWR);
      struct flock fl{};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = offset;
      fl.l_len = length;
      char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 1 : 0;
      (void)!write(ready[1], &ok, 1);
      char c;
      (void)!read(go_[0], &c, 1);
      _exit(0);
    }
    char ok = 0;
    close(go_[0]);
    go_[0] = -1;
    close(ready[1]);
    if (read(ready[0], &ok, 1) != 1) ok = 0;
    close(ready[0]);
    locked_ = ok == 1;
  }
  ~LockHolder() { Release(); }
  bool locked() const { return locked_; }
  void Release() {
    if (pid_ <= 0) return;
    char c = 'x';
    (void)!write(go_[1], &c, 1);
    close(go_[1]);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_[2] = {-1, -1};
  bool locked_ = false;
};

// The host takes the lock once the dialog has read the record (a lock held
// at opening makes that read fail, which ends the program).
//
// OK while the host holds the record: after the wait the refusal is shown,
// the dialog stays open with the operator's entries, and Cancel then leaves
// the file untouched.
TEST_F(NodeEditDialog, LockedRecordKeepsTheDialogOpenAndCancelLeavesTheFile) {
  WriteNode2(MakeRecord('A', "JOHN", "", "", ""));
  const std::vector<uint8_t> before = FileBytes(path);
  std::optional<LockHolder> host;
  Edit(DialogSteps{[&](HWND dlg) {
                     host.emplace(path, RecordOffsetFor(NODES, 2), NODE_RECORD_SIZE);
                     ASSERT_TRUE(host->locked());
                     TypeInto(dlg, ID_NODENAME, "new name");
                     Click(dlg, 419);
                     Click(dlg, DID_OK);
                     EXPECT_EQ(BoxTexts(), std::vector<std::string>{LOCK_REFUSED});
                   },
                   [&](HWND dlg) {
                     EXPECT_EQ(TextOf(dlg, ID_NODENAME), "new name");
                     EXPECT_TRUE(IsChecked(dlg, 419));
                     Click(dlg, DID_CANCEL);
                   }});
  host.reset();
  EXPECT_EQ(FileBytes(path), before);
}

// Once the host lets go, OK again writes the entries.
TEST_F(NodeEditDialog, OkAgainAfterTheLockIsReleasedWrites) {
  WriteNode2(MakeRecord('A', "JOHN", "", "", ""));
  std::optional<LockHolder> host;
  ULONG result = Edit(DialogSteps{[&](HWND dlg) {
                                    host.emplace(path, RecordOffsetFor(NODES, 2), NODE_RECORD_SIZE);
                                    ASSERT_TRUE(host->locked());
                                    TypeInto(dlg, ID_NODENAME, "new name");
                                    Click(dlg, DID_OK);
                                  },
                                  [&](HWND dlg) {
                                    host->Release();
                                    Click(dlg, DID_OK);
                                  }});
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{LOCK_REFUSED});
  EXPECT_STREQ(Node2().name, "NEW NAME");
}

// The same with the program's own wait of about ten seconds.
TEST_F(NodeEditDialog, LockWaitIsTheFullTenSeconds) {
  recordLockWaitMs = savedLockWait;
  WriteNode2(MakeRecord('A', "JOHN", "", "", ""));
  const std::vector<uint8_t> before = FileBytes(path);
  std::chrono::steady_clock::duration waited{};
  std::optional<LockHolder> host;
  Edit(DialogSteps{[&](HWND dlg) {
                     host.emplace(path, RecordOffsetFor(NODES, 2), NODE_RECORD_SIZE);
                     ASSERT_TRUE(host->locked());
                     auto start = std::chrono::steady_clock::now();
                     Click(dlg, DID_OK);
                     waited = std::chrono::steady_clock::now() - start;
                     EXPECT_EQ(BoxTexts(), std::vector<std::string>{LOCK_REFUSED});
                   },
                   [](HWND dlg) { Click(dlg, DID_CANCEL); }});
  host.reset();
  EXPECT_GE(waited, std::chrono::milliseconds(9900));
  EXPECT_LT(waited, std::chrono::seconds(40));
  EXPECT_EQ(FileBytes(path), before);
}

// The file as `board` holds it with node 2's message field starting with
// `message` and its zero (the rest of the field the board's) and the time
// stamp taken from `written`, which must lie between `from` and `to`.
static std::vector<uint8_t> WithMessageOnNode2(std::vector<uint8_t> board, const std::vector<uint8_t>& written,
                                               const std::string& message, int32_t from, int32_t to) {
  const size_t at = RecordOffsetFor(NODES, 2);
  std::memcpy(&board[at + REC_MESSAGE], message.c_str(), message.size() + 1);
  int32_t stamp = 0;
  if (written.size() == board.size()) std::memcpy(&stamp, &written[at + REC_LASTUPDATE], 4);
  if (from <= to) {
    EXPECT_TRUE(stamp >= from && stamp <= to) << stamp;
  }
  std::memcpy(&board[at + REC_LASTUPDATE], &stamp, 4);
  return board;
}

// An idle node 2, with bytes a board may leave behind its texts.
static NodeRecord IdleNode() {
  NodeRecord r = MakeRecord(' ', "", "", "WAITING FOR CALLER", "Old note", 3600);
  std::memcpy(r.name, "\0LEFT OVER", 11);
  r.unused[0] = 0x12;
  r.unused[1] = 0x34;
  return r;
}

// A caller logs on to node 2 while its edit is open, and the operator
// changes only the message: OK keeps the caller and adds the message; no
// other byte of the file changes.
TEST_F(NodeEditDialog, OkKeepsTheCallerAnotherProcessWroteMeanwhile) {
  WriteNode2(IdleNode());
  NodeRecord caller = MakeRecord('O', "JOHN DOE", "SPRINGFIELD", "LOGGING ON", "", 7200, 1);
  caller.unused[0] = 0x56;
  std::vector<uint8_t> board;
  int32_t from = 0, to = 0;
  Edit([&](HWND dlg) {
    EXPECT_EQ(TextOf(dlg, ID_NODENAME), "");
    ASSERT_TRUE(kxtest::BoardWritesRecord(path, NODES, 2, caller));
    board = FileBytes(path);
    TypeInto(dlg, ID_NODEMESSAGE, "Back in 5");
    from = NowTimeOfDay();
    Click(dlg, DID_OK);
    to = NowTimeOfDay();
  });
  const std::vector<uint8_t> after = FileBytes(path);
  EXPECT_EQ(after, WithMessageOnNode2(board, after, "Back in 5", from, to));
  EXPECT_STREQ(Node2().name, "JOHN DOE");
  EXPECT_TRUE(BoxTexts().empty());
}

// The same with the host simulator as the board: it plays node 2 alone
// and logs a caller on while the dialog is open; it is stopped before OK,
// so what it left is known.
TEST_F(NodeEditDialog, OkKeepsTheCallerTheHostSimulatorLoggedOn) {
  WriteNode2(IdleNode());
  const std::string log = dir + "/host.log";
  std::vector<uint8_t> board;
  int32_t from = 0, to = 0;
  Edit([&](HWND dlg) {
    EXPECT_EQ(TextOf(dlg, ID_NODEOPERATION), "WAITING FOR CALLER");
    pid_t host = fork();
    if (host == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      execl(KX_HOST_EXE, KX_HOST_EXE, "--node", "2", "--rate", "10", "--seed", "28", path.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    auto loggedOn = [&] {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      return text.find("Node 2: ") != std::string::npos && text.find("[caller logs on]") != std::string::npos;
    };
    const bool seen = PumpUntil(loggedOn, 30000);
    kill(host, SIGTERM);
    int status = 0;
    waitpid(host, &status, 0);
    ASSERT_TRUE(seen) << "the simulator logged no caller on";
    board = FileBytes(path);
    TypeInto(dlg, ID_NODEMESSAGE, "Back in 5");
    from = NowTimeOfDay();
    Click(dlg, DID_OK);
    to = NowTimeOfDay();
  });
  ASSERT_FALSE(board.empty());
  const std::vector<uint8_t> after = FileBytes(path);
  EXPECT_EQ(after, WithMessageOnNode2(board, after, "Back in 5", from, to));
  EXPECT_NE(Node2().name[0], '\0') << "the caller is gone";
  EXPECT_TRUE(BoxTexts().empty());
}

// The node list goes on refreshing while the dialog is open, and the next
// poll of the edited node after OK shows the new record. Driven from the
// real main window: the third line selected with the keyboard, Enter.
TEST_F(NodeEditDialog, ListKeepsRefreshingAndShowsTheEdit) {
  WriteNode2(MakeRecord('A', "JOHN", "", "", ""));
  settings.updateInterval = 20;
  ASSERT_TRUE(WinRegisterClass(hab, PROGRAM_TITLE, ClientWndProc, 0, 0));
  ULONG flags = FCF_STANDARD;
  hwndFrame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, PROGRAM_TITLE, "", 0, NULLHANDLE,
                                 ID_MAINWND, &hwndClient);
  ASSERT_NE(hwndFrame, NULLHANDLE);
  WinSetWindowPos(hwndFrame, HWND_TOP, 10, 10, 700, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE);
  PumpUntil([] { return hwndNodeList != NULLHANDLE; });
  ASSERT_NE(hwndNodeList, NULLHANDLE);
  auto line = [](int index) {
    char buf[POLL_LINE_MAX + 1] = {};
    WinSendMsg(hwndNodeList, LM_QUERYITEMTEXT, MPFROM2SHORT(static_cast<SHORT>(index), sizeof buf),
               MPFROMP(buf));
    return std::string(buf);
  };
  auto waitFor = [&](int index, const std::string& part) {
    return PumpUntil([&] { return line(index).find(part) != std::string::npos; });
  };
  ASSERT_TRUE(waitFor(1, "JOHN"));

  selectedNode = 0;
  bool opened = false;
  pmtest::SetModalHook([&](HWND dlg) {
    if (opened) return;
    opened = true;
    // The host changes node 3 while the dialog is open.
    NodeRecord host = MakeRecord('D', "HOST WROTE THIS", "", "", "");
    uint8_t bytes[NODE_RECORD_SIZE];
    EncodeNodeRecord(host, bytes);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_EQ(pwrite(fd, bytes, sizeof bytes, RecordOffsetFor(NODES, 3)), NODE_RECORD_SIZE);
    close(fd);
    EXPECT_TRUE(waitFor(2, "HOST WROTE THIS")) << line(2);
    EXPECT_EQ(TextOf(dlg, ID_NODENAME), "JOHN");
    TypeInto(dlg, ID_NODENAME, "edited here");
    Key(Qt::Key_Return);
  });
  QWidget* list = pmtest::Widget(hwndNodeList);
  ASSERT_NE(list, nullptr);
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Home);
  QTest::keyClick(list, Qt::Key_Down);  // node 2
  pmtest::Pump();
  EXPECT_EQ(selectedNode, 2);
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_TRUE(PumpUntil([&] { return opened; }));
  pmtest::SetModalHook(nullptr);
  EXPECT_STREQ(Node2().name, "EDITED HERE");
  EXPECT_TRUE(waitFor(1, "EDITED HERE")) << line(1);
  WinDestroyWindow(hwndFrame);
  hwndFrame = hwndClient = hwndNodeList = NULLHANDLE;
}

}  // namespace
