// Start-up and shutdown: the order of the steps, the first-run geometry, the
// stored frame place, and every failure's texts and exit code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/usernet.h"
#include "tests/pmtest/pmtest.h"
#include "resources/resources.h"
#include "settings/settings.h"
#include "shell/options.h"
#include "shell/placement.h"
#include "shell/shell.h"
#include "tests/shell/shell_harness.h"

using namespace kxtest;

namespace {

const char* const CRITICAL = "A Critical Error Has Occured\rTerminating The Process";

std::vector<NodeSpec> Nodes(int count) {
  static const NodeSpec base[] = {
      {'D', "JOHN DOE", "SPRINGFIELD", "PLAYING A DOOR GAME", ""},
      {' ', "", "", "", ""},
      {'T', "MARY ROE", "SHELBYVILLE", "DOWNLOADING", "Call me"},
  };
  std::vector<NodeSpec> v;
  for (int i = 0; i < count; ++i) v.push_back(base[i % 3]);
  return v;
}

// The log lines that start with one of the given words, in order.
std::vector<std::string> Only(const RunResult& r, std::initializer_list<const char*> words) {
  std::vector<std::string> out;
  for (const std::string& l : r.log)
    for (const char* w : words)
      if (l.rfind(w, 0) == 0) {
        out.push_back(l.substr(0, l.find(' ') == std::string::npos ? l.size() : l.find(' ')));
        break;
      }
  return out;
}

bool HasLine(const RunResult& r, const std::string& line) {
  return std::find(r.log.begin(), r.log.end(), line) != r.log.end();
}

// Fills the first-run settings dialog with a path and presses OK.
std::function<void(HWND)> AnswerSettings(const std::string& path) {
  return [path](HWND modal) {
    HWND field = WinWindowFromID(modal, ID_USERNETPATH);
    if (field == NULLHANDLE) return;
    char text[160];
    WinQueryWindowText(field, sizeof text, text);
    Log(std::string("FIELD path='") + text + "'");
    WinQueryWindowText(WinWindowFromID(modal, ID_INTERVAL), sizeof text, text);
    Log(std::string("FIELD interval='") + text + "'");
    WinQueryWindowText(WinWindowFromID(modal, ID_PRIORITY), sizeof text, text);
    Log(std::string("FIELD priority='") + text + "'");
    WinSetWindowText(field, path.c_str());
    WinSendMsg(modal, WM_COMMAND, MPFROMSHORT(DID_OK), MPFROM2SHORT(1, FALSE));
  };
}

std::function<void(HWND)> CancelSettings() {
  return [](HWND modal) {
    if (WinWindowFromID(modal, ID_USERNETPATH) != NULLHANDLE)
      WinSendMsg(modal, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(1, FALSE));
  };
}

}  // namespace

// ---- First-run geometry ---------------------------------------------------------

TEST(FirstRunGeometry, SixteenPelsPerNodeUpToTenTopEdgeFixed) {
  struct Case { int32_t screen; uint16_t nodes; int16_t x, y, cx, cy; };
  const Case cases[] = {
      {1024, 0, 1, 298, 1018, 61},    {1024, 3, 1, 250, 1018, 109},
      {1024, 9, 1, 154, 1018, 205},   {1024, 10, 1, 138, 1018, 221},
      {1024, 200, 1, 138, 1018, 221}, {1024, 65535, 1, 138, 1018, 221},
      {640, 1, 1, 282, 634, 77},      {1920, 20, 1, 138, 1914, 221},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("screen " + std::to_string(c.screen) + ", nodes " + std::to_string(c.nodes));
    const FrameGeometry g = FirstRunGeometry(c.screen, c.nodes);
    EXPECT_EQ(g.x, c.x);
    EXPECT_EQ(g.y, c.y);
    EXPECT_EQ(g.cx, c.cx);
    EXPECT_EQ(g.cy, c.cy);
    EXPECT_EQ(g.y + g.cy, 359);
  }
}

// ---- First run --------------------------------------------------------------------

// No settings file: defaults in the dialog, owned by the desktop; the header
// is read before the frame exists; the frame gets the first-run geometry;
// a successful save in the dialog starts the timer already at WM_CREATE.
TEST(Startup, FirstRunOrderGeometryAndDefaults) {
  struct Case { int nodes; std::string place; };
  const Case cases[] = {
      {0, "PLACE 1 298 1018 61 fl=0x8b"},
      {9, "PLACE 1 154 1018 205 fl=0x8b"},
      {10, "PLACE 1 138 1018 221 fl=0x8b"},
      {200, "PLACE 1 138 1018 221 fl=0x8b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("nodes " + std::to_string(c.nodes));
    TempDir dir;
    const std::string usernet = dir.file("usernet.dat");
    WriteUsernet(usernet, Nodes(c.nodes));
    RunSpec run;
    run.dir = dir.path();
    run.onModal = AnswerSettings(usernet);
    run.inLoop = [] {
      EXPECT_EQ(settingsLoaded, 0);
      EXPECT_EQ(settings.updateInterval, 1000);
      EXPECT_EQ(settings.priorityDelta, 5);
      WinPostMsg(hwndClient, WM_CLOSE, nullptr, nullptr);
    };
    const RunResult r = RunKestrix(run);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.boxes().empty());
    EXPECT_TRUE(HasLine(r, "FIELD path=''"));
    EXPECT_TRUE(HasLine(r, "FIELD interval='1000'"));
    EXPECT_TRUE(HasLine(r, "FIELD priority='5'"));
    EXPECT_TRUE(HasLine(r, "DIALOG 301 parent=desktop owner=desktop module=0"));
    EXPECT_TRUE(HasLine(r, c.place));
    EXPECT_TRUE(HasLine(r, "FRAME style=0 flags=0xcc3f class=Kestrix/2 v1.12 title='' id=12"));
    EXPECT_TRUE(HasLine(r, "PRIORITY 0 2 5 0"));
    const std::vector<std::string> order =
        Only(r, {"CLASS", "DIALOG", "HEADER", "FRAME", "PLACE", "PRIORITY", "LISTBOX", "EXIT"});
    const std::vector<std::string> expected = {"CLASS", "DIALOG",   "HEADER",  "FRAME",
                                               "PLACE", "PRIORITY", "LISTBOX", "EXIT"};
    EXPECT_EQ(order, expected);
    // The dialog's save cleared timerArmed: the timer starts at WM_CREATE,
    // before the frame is placed, and again once the list is built.
    const std::vector<std::string> timers = Only(r, {"FRAME", "TIMER", "PLACE", "LISTBOX"});
    const std::vector<std::string> expectedTimers = {"FRAME", "TIMER", "PLACE", "LISTBOX",
                                                     "TIMER"};
    EXPECT_TRUE(std::equal(expectedTimers.begin(), expectedTimers.end(), timers.begin(),
                           timers.begin() + std::min(timers.size(), expectedTimers.size())))
        << "timers and frame steps in the wrong order";
    EXPECT_EQ(ReadBytes(dir.file("kestrix2.ini")).size(), size_t(SETTINGS_FILE_SIZE));
  }
}

TEST(Startup, FirstRunCancelledEndsWithLine289AndSavesNothing) {
  TempDir dir;
  RunSpec run;
  run.dir = dir.path();
  run.onModal = CancelSettings();
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  const std::vector<std::string> expected = {
      "none Unable to obtain file handle.\rCheck your path under settings\rERROR Line 289",
      std::string("none ") + CRITICAL};
  std::vector<std::string> boxes;
  for (const std::string& l : r.log)
    if (l.rfind("BOX ", 0) == 0) boxes.push_back(l.substr(4));
  EXPECT_EQ(boxes, expected);
  EXPECT_FALSE(HasLine(r, "BADBOX"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("kestrix2.ini")));
  EXPECT_TRUE(HasLine(r, "DESTROYQUEUE"));
  EXPECT_TRUE(HasLine(r, "TERMINATE"));
}

// A box shown before any window or timer exists, answered by the operator
// a moment after it opened (not from inside the hook): its loop must end,
// and the start-up goes on to the critical stop.
TEST(Startup, OperatorAnswersAStartupBox) {
  TempDir dir;
  WriteSettingsFile(dir.file("kestrix2.ini"),
                    MakeSettings(dir.file("no-such-usernet"), 1000, 0, 10, 10, 400, 200));
  RunSpec run;
  run.dir = dir.path();
  run.timeoutSeconds = 20;
  run.holdBox = [](const std::string& text) { return text.find("ERROR Line 274") != std::string::npos; };
  run.onModal = [](HWND modal) {
    QTimer::singleShot(200, [modal] {
      Log("ANSWER");
      QTest::keyClick(pmtest::Widget(modal), Qt::Key_Return);
    });
  };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited) << "the box's loop never ended";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(HasLine(r, "ANSWER"));
  ASSERT_EQ(r.boxes().size(), 2u);
  EXPECT_EQ(r.boxes()[1], CRITICAL);
}

// ---- Later runs ---------------------------------------------------------------------

// A stored place reopens on the work area: at least 50 x 20, at most the
// area's size, moved the least that puts the whole frame (and so its title
// bar) on it; any values, without overflow.
TEST(FitFrameToWorkArea, FloorCeilingAndLeastMove) {
  struct Case { int64_t x, y, cx, cy; RECTL work; FramePlace want; };
  const RECTL screen{0, 0, 1024, 768};
  const RECTL panels{0, 40, 1024, 740};  // a panel below and one above
  const RECTL second{1024, -200, 2944, 880};
  const Case cases[] = {
      {100, 200, 640, 300, screen, {100, 200, 640, 300}},   // fits: kept
      {-500, 40, 30, 10, screen, {0, 40, 50, 20}},          // floor, back on
      {5, 5, 50, -7, screen, {5, 5, 50, 20}},
      {0, 0, 50, 20, panels, {0, 40, 50, 20}},              // off the lower panel
      {300, 700, 400, 200, panels, {300, 540, 400, 200}},   // title bar under the top panel
      {900, 100, 400, 300, screen, {624, 100, 400, 300}},   // past the right edge
      {100, 900, 400, 300, screen, {100, 468, 400, 300}},   // above the top
      {0, 0, 100000, 100000, screen, {0, 0, 1024, 768}},    // ceiling
      {1500, 100, 800, 600, second, {1500, 100, 800, 600}}, // another screen
      {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, screen, {0, 0, 50, 20}},
      {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, screen, {0, 0, 1024, 768}},
      {INT32_MAX, INT32_MIN, 60, 30, screen, {964, 0, 60, 30}},
      {10, 10, 300, 300, RECTL{0, 0, 40, 10}, {0, -10, 50, 20}},  // tiny area: floor, top edge on it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.cx) + "x" +
                 std::to_string(c.cy));
    const FramePlace p = FitFrameToWorkArea(c.x, c.y, c.cx, c.cy, c.work);
    EXPECT_EQ(p.x, c.want.x);
    EXPECT_EQ(p.y, c.want.y);
    EXPECT_EQ(p.cx, c.want.cx);
    EXPECT_EQ(p.cy, c.want.cy);
  }
}

// A stored place is fitted to the work area and the fitted place kept in
// the block; the header is read after the frame is shown. A rectangle
// that was never recorded (all zero) gets the first-run geometry, for which
// the header is read first.
TEST(Startup, StoredPlaceFittedToTheWorkAreaThenHeader) {
  struct Case {
    int32_t x, y, cx, cy;
    bool panels;
    std::string place;
    int32_t keptX, keptY, keptCx, keptCy;
    bool headerFirst;
  };
  const Case cases[] = {
      {-500, 40, 30, 10, false, "PLACE 0 40 50 20 fl=0x8b", 0, 40, 50, 20, false},
      {100, 200, 640, 300, false, "PLACE 100 200 640 300 fl=0x8b", 100, 200, 640, 300, false},
      {5, 5, 50, -7, false, "PLACE 5 5 50 20 fl=0x8b", 5, 5, 50, 20, false},
      {0, 0, 0, 0, false, "PLACE 1 250 1018 109 fl=0x8b", 1, 250, 1018, 109, true},
      {0, 0, 0, 0, true, "PLACE 1 250 1018 109 fl=0x8b", 1, 250, 1018, 109, true},
      {20, -300, 100000, 100000, true, "PLACE 0 30 1024 700 fl=0x8b", 0, 30, 1024, 700, false},
      {INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, false, "PLACE 0 748 1024 20 fl=0x8b", 0, 748,
       1024, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    TempDir dir;
    const std::string usernet = dir.file("usernet.dat");
    WriteUsernet(usernet, Nodes(3));
    WriteSettingsFile(dir.file("kestrix2.ini"),
                      MakeSettings(usernet, 600000, -2, c.x, c.y, c.cx, c.cy));
    RunSpec run;
    run.dir = dir.path();
    run.hasWorkArea = true;
    run.workArea = c.panels ? RECTL{0, 30, 1024, 730} : RECTL{0, 0, 1024, 768};
    const Case k = c;
    run.inLoop = [k] {
      EXPECT_EQ(settingsLoaded, 1);
      EXPECT_EQ(settings.windowPos.x, k.keptX);
      EXPECT_EQ(settings.windowPos.y, k.keptY);
      EXPECT_EQ(settings.windowPos.cx, k.keptCx);
      EXPECT_EQ(settings.windowPos.cy, k.keptCy);
      WinPostMsg(hwndClient, WM_CLOSE, nullptr, nullptr);
    };
    const RunResult r = RunKestrix(run);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.boxes().empty());
    EXPECT_TRUE(HasLine(r, c.place));
    EXPECT_TRUE(HasLine(r, "PRIORITY 0 2 -2 0"));
    const std::vector<std::string> order =
        Only(r, {"CLASS", "DIALOG", "HEADER", "FRAME", "PLACE", "PRIORITY", "LISTBOX", "EXIT"});
    const std::vector<std::string> later = {"CLASS",    "FRAME",   "PLACE", "HEADER",
                                            "PRIORITY", "LISTBOX", "EXIT"};
    const std::vector<std::string> zero = {"CLASS",    "FRAME",   "HEADER", "PLACE",
                                           "PRIORITY", "LISTBOX", "EXIT"};
    EXPECT_EQ(order, c.headerFirst ? zero : later);
  }
}

// LoadSettings raises an interval below 100; the timer runs at that.
TEST(Startup, StoredIntervalZeroRunsTimerAt100) {
  TempDir dir;
  const std::string usernet = dir.file("usernet.dat");
  WriteUsernet(usernet, Nodes(2));
  WriteSettingsFile(dir.file("kestrix2.ini"), MakeSettings(usernet, 0, 0, 10, 10, 400, 200));
  RunSpec run;
  run.dir = dir.path();
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(HasLine(r, "TIMER 0 100"));
}

TEST(Startup, WrongStoredPathEndsWithLine274AndLeavesSettings) {
  TempDir dir;
  const SettingsBlock stored =
      MakeSettings(dir.file("no-such-usernet"), 1000, 0, 10, 10, 400, 200);
  WriteSettingsFile(dir.file("kestrix2.ini"), stored);
  const std::vector<uint8_t> before = ReadBytes(dir.file("kestrix2.ini"));
  RunSpec run;
  run.dir = dir.path();
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  const std::vector<std::string> expected = {
      "Unable to obtain file handle.\rCheck your path under settings\rERROR Line 274", CRITICAL};
  EXPECT_EQ(r.boxes(), expected);
  EXPECT_TRUE(HasLine(r, "BOX none " + expected[0]));
  EXPECT_EQ(ReadBytes(dir.file("kestrix2.ini")), before);
  EXPECT_FALSE(std::filesystem::exists(dir.file("no-such-usernet")));
  EXPECT_EQ(Only(r, {"FRAME"}).size(), 0u);
}

// --settings is the way out of a stored path that names no file: the
// dialog comes first with the stored values; OK with a good path starts the
// monitor as a later run at the stored place, and Cancel keeps the old
// failure and leaves the file as it was.
TEST(Startup, SettingsOptionOpensStoredValuesFirst) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "OK with a good path" : "Cancel");
    TempDir dir;
    const std::string usernet = dir.file("usernet.dat");
    WriteUsernet(usernet, Nodes(3));
    WriteSettingsFile(dir.file("kestrix2.ini"),
                      MakeSettings(dir.file("no-such-usernet"), 750, 2, 10, 10, 400, 200));
    const std::vector<uint8_t> before = ReadBytes(dir.file("kestrix2.ini"));
    RunSpec run;
    run.dir = dir.path();
    auto answer = AnswerSettings(usernet);
    run.onModal = [ok, answer](HWND modal) {
      if (ok) answer(modal);
      else CancelSettings()(modal);
    };
    run.inLoop = [] { WinPostMsg(hwndClient, WM_CLOSE, nullptr, nullptr); };
    settingsFirst = 1;  // the forked child inherits it
    const RunResult r = RunKestrix(run);
    settingsFirst = 0;
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(Only(r, {"DIALOG"}).size(), 1u);
    if (ok) {
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_TRUE(r.boxes().empty());
      EXPECT_TRUE(HasLine(r, "FIELD path='" + dir.file("no-such-usernet") + "'"));
      EXPECT_TRUE(HasLine(r, "FIELD interval='750'"));
      EXPECT_TRUE(HasLine(r, "FIELD priority='2'"));
      EXPECT_TRUE(HasLine(r, "PLACE 10 10 400 200 fl=0x8b"));
      char path[SETTINGS_PATH_LEN] = {};
      const SettingsBlock after = ReadSettingsFile(dir.file("kestrix2.ini"));
      std::memcpy(path, after.usernetPath, sizeof path - 1);
      EXPECT_EQ(std::string(path), usernet);
    } else {
      EXPECT_EQ(r.exitCode, 1);
      const std::vector<std::string> expected = {
          "Unable to obtain file handle.\rCheck your path under settings\rERROR Line 274", CRITICAL};
      EXPECT_EQ(r.boxes(), expected);
      EXPECT_EQ(ReadBytes(dir.file("kestrix2.ini")), before);
    }
  }
}

// A bad header on a first run is reported before any window exists; on a
// later run it is reported over the shown main window.
TEST(Startup, BadHeaderOwnerDependsOnBranch) {
  for (bool firstRun : {true, false}) {
    SCOPED_TRACE(firstRun ? "first run" : "later run");
    TempDir dir;
    const std::string usernet = dir.file("usernet.dat");
    WriteUsernet(usernet, Nodes(2), 149);
    RunSpec run;
    run.dir = dir.path();
    if (firstRun)
      run.onModal = AnswerSettings(usernet);
    else
      WriteSettingsFile(dir.file("kestrix2.ini"), MakeSettings(usernet, 1000, 0, 10, 10, 400, 200));
    const RunResult r = RunKestrix(run);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    const std::string owner = firstRun ? "none " : "client ";
    EXPECT_TRUE(HasLine(r, "BOX " + owner + "Invalid version, or corupted\rusernet file"));
    EXPECT_TRUE(HasLine(r, "BOX " + owner + CRITICAL));
    EXPECT_EQ(Only(r, {"FRAME"}).size(), firstRun ? 0u : 1u);
  }
}

// The first poll step fails when the file has gone by its path (the handle
// still reads): the poller's message, then line 473 and the critical stop.
TEST(Startup, FirstPollFailureIsFatal) {
  TempDir dir;
  const std::string usernet = dir.file("usernet.dat");
  WriteUsernet(usernet, Nodes(3));
  WriteSettingsFile(dir.file("kestrix2.ini"), MakeSettings(usernet, 1000, 0, 10, 10, 400, 200));
  RunSpec run;
  run.dir = dir.path();
  run.beforeLoop = [usernet] { std::filesystem::remove(usernet); };
  const RunResult r = RunKestrix(run);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  const std::vector<std::string> expected = {"Read permission failure.\r1ERROR Line 665",
                                             "Unable to read usernet file.\rERROR Line 473",
                                             CRITICAL};
  EXPECT_EQ(r.boxes(), expected);
}

// ---- The window system failing ---------------------------------------------------------

TEST(Startup, WindowSystemFailures) {
  struct Case {
    Fault fault;
    bool loaded;
    int exitCode;
    std::vector<std::string> boxes;
    std::vector<std::string> calls;  // beeps and releases, in order
  };
  const std::string place333 = "Unable to size and position window\r ERROR Line 333";
  const std::string place354 = "Unable to size and position window\r ERROR Line 354";
  const Case cases[] = {
      {Fault::Initialize, true, 1, {}, {"BEEP 60 100"}},
      {Fault::MsgQueue, true, 1, {}, {"BEEP 60 100", "TERMINATE"}},
      {Fault::RegisterClass, true, 1, {}, {"BEEP 60 100"}},
      {Fault::StdWindow, true, 1, {"none Failed to create main window\rERROR Line 318"}, {}},
      {Fault::StdWindow, false, 1, {"none Failed to create main window\rERROR Line 318"}, {}},
      {Fault::PlaceFrame, false, 1, {"client " + place333, std::string("client ") + CRITICAL},
       {"DESTROYQUEUE", "TERMINATE"}},
      {Fault::PlaceFrame, true, 1, {"client " + place354, std::string("client ") + CRITICAL},
       {"DESTROYQUEUE", "TERMINATE"}},
      {Fault::ListBox, true, 1,
       {"client Failed to create listbox.\rERROR Line 450", std::string("client ") + CRITICAL},
       {"DESTROYQUEUE", "TERMINATE"}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(i++));
    TempDir dir;
    const std::string usernet = dir.file("usernet.dat");
    WriteUsernet(usernet, Nodes(3));
    RunSpec run;
    run.dir = dir.path();
    run.fault = c.fault;
    if (c.loaded)
      WriteSettingsFile(dir.file("kestrix2.ini"), MakeSettings(usernet, 1000, 0, 10, 10, 400, 200));
    else
      run.onModal = AnswerSettings(usernet);
    const RunResult r = RunKestrix(run);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, c.exitCode);
    std::vector<std::string> boxes, calls;
    for (const std::string& l : r.log) {
      if (l.rfind("BOX ", 0) == 0) boxes.push_back(l.substr(4));
      if (l.rfind("BEEP", 0) == 0 || l == "TERMINATE" || l == "DESTROYQUEUE") calls.push_back(l);
    }
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(calls, c.calls);
    // Only the list box comes after the priority is set.
    EXPECT_EQ(Only(r, {"PRIORITY"}).size(), c.fault == Fault::ListBox ? 1u : 0u);
  }
}
