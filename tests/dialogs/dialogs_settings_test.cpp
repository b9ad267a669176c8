// The settings dialog, driven with real keys and clicks: what it shows, how
// OK reads and stores the three values, what Cancel leaves alone, and how a
// failed save is handled.
#include <sys/stat.h>

#include <QApplication>
#include <QTest>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "core/poller.h"
#include "dialogs/dialogs.h"
#include "resources/resources.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "tests/dialogs/dlg_fixture.h"

using namespace dlgtest;

namespace {

class SettingsDialog : public DialogTest {
 protected:
  void FirstRunDefaults() {
    settings.updateInterval = 1000;
    settings.priorityDelta = 5;
  }
  SettingsBlock SavedBlock() {
    std::vector<uint8_t> bytes = FileBytes(SETTINGS_FILE_NAME);
    SettingsBlock b;
    std::memset(&b, 0, sizeof b);
    EXPECT_EQ(bytes.size(), static_cast<size_t>(SETTINGS_FILE_SIZE));
    if (bytes.size() == SETTINGS_FILE_SIZE) DecodeSettingsBlock(bytes.data(), &b);
    return b;
  }
};

TEST_F(SettingsDialog, FirstRunShowsDefaultsAndStoresTheTypedPath) {
  FirstRunDefaults();
  const std::string path = dir + "/usernet.dat";
  ULONG result = RunDialog(SettingsDlgProc, IDD_SETTINGS, HWND_DESKTOP, [&](HWND dlg) {
    EXPECT_EQ(TextOf(dlg, ID_USERNETPATH), "");
    EXPECT_EQ(TextOf(dlg, ID_INTERVAL), "1000");
    EXPECT_EQ(TextOf(dlg, ID_PRIORITY), "5");
    // The first tab stop has the focus: typing goes straight into the path.
    EXPECT_EQ(QApplication::focusWidget(), Control(dlg, ID_USERNETPATH));
    QTest::keyClicks(QApplication::focusWidget(), QString::fromStdString(path));
    Key(Qt::Key_Return);  // the default button
  });
  EXPECT_EQ(result, 1u);
  EXPECT_STREQ(settings.usernetPath, path.c_str());
  EXPECT_EQ(settings.updateInterval, 1000);
  EXPECT_EQ(settings.priorityDelta, 5);
  EXPECT_EQ(timerArmed, 0);
  EXPECT_STREQ(SavedBlock().usernetPath, path.c_str());
  EXPECT_TRUE(BoxTexts().empty());
}

// Each numeric field's text is read through its working text (five and
// three characters) and then as a number; nothing is range-checked.
TEST_F(SettingsDialog, OkReadsTheNumbersAsTyped) {
  struct Case { const char* interval; const char* priority; int32_t wantInterval, wantPriority; };
  const Case cases[] = {
      {"1000", "-100", 1000, -10},   // priority keeps its first three characters
      {"1234567", "5", 12345, 5},    // seven digits: the first five
      {"", " +7x", 0, 7},            // emptied interval; blank, sign, digit, letter
      {"50", "0", 50, 0},            // below the load floor: stored as typed
      {"-5", "-", -5, 0},            // a lone sign has no digits
      {"12a45", "+-3", 12, 0},       // digits end at the first non-digit; one sign only
      {"-99999", "31", -9999, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("interval \"") + c.interval + "\" priority \"" + c.priority + "\"");
    FirstRunDefaults();
    timerArmed = 1;
    RunDialog(SettingsDlgProc, IDD_SETTINGS, HWND_DESKTOP, [&](HWND dlg) {
      TypeInto(dlg, ID_INTERVAL, c.interval);
      TypeInto(dlg, ID_PRIORITY, c.priority);
      Click(dlg, DID_OK);
    });
    EXPECT_EQ(settings.updateInterval, c.wantInterval);
    EXPECT_EQ(settings.priorityDelta, c.wantPriority);
    SettingsBlock saved = SavedBlock();
    EXPECT_EQ(saved.updateInterval, c.wantInterval);
    EXPECT_EQ(saved.priorityDelta, c.wantPriority);
    EXPECT_EQ(timerArmed, 0);
  }
}

TEST_F(SettingsDialog, StoredValuesAreShownInDecimal) {
  std::strcpy(settings.usernetPath, "/srv/bbs/usernet.dat");
  settings.updateInterval = -250;
  settings.priorityDelta = 0;
  RunDialog(SettingsDlgProc, IDD_SETTINGS, HWND_DESKTOP, [&](HWND dlg) {
    EXPECT_EQ(TextOf(dlg, ID_USERNETPATH), "/srv/bbs/usernet.dat");
    EXPECT_EQ(TextOf(dlg, ID_INTERVAL), "-250");
    EXPECT_EQ(TextOf(dlg, ID_PRIORITY), "0");
    Key(Qt::Key_Escape);
  });
}

// A value too long for its working text (only a hand-made settings file
// holds one) is shown in full; OK reads it like typed text.
TEST_F(SettingsDialog, OverlongStoredValuesAreShownInFull) {
  settings.updateInterval = 1234567;
  settings.priorityDelta = -1000;
  RunDialog(SettingsDlgProc, IDD_SETTINGS, HWND_DESKTOP, [&](HWND dlg) {
    EXPECT_EQ(TextOf(dlg, ID_INTERVAL), "1234567");
    EXPECT_EQ(TextOf(dlg, ID_PRIORITY), "-1000");
    Click(dlg, DID_OK);
  });
  EXPECT_EQ(settings.updateInterval, 12345);
  EXPECT_EQ(settings.priorityDelta, -10);
}

// The path field takes what usernetPath can hold, 149 characters, not the
// entry field's default of 32; a stored long path is shown whole.
TEST_F(SettingsDialog, PathFieldTakes149Characters) {
  std::string stored = "/" + std::string(147, 'p') + "x";  // 149 characters
  std::strcpy(settings.usernetPath, stored.c_str());
  RunDialog(SettingsDlgProc, IDD_SETTINGS, HWND_DESKTOP, [&](HWND dlg) {
    EXPECT_EQ(TextOf(dlg, ID_USERNETPATH), stored);
    TypeInto(dlg, ID_USERNETPATH, std::string(200, 'q'));
    EXPECT_EQ(TextOf(dlg, ID_USERNETPATH), std::string(149, 'q'));
    Click(dlg, DID_OK);
  });
  EXPECT_EQ(std::string(settings.usernetPath), std::string(149, 'q'));
  EXPECT_EQ(settings.usernetPath[149], '\0');
}

// A path loaded without a zero byte in its 150 bytes is shown bounded.
TEST_F(SettingsDialog, UnterminatedStoredPathIsBounded) {
  std::memset(settings.usernetPath, 'u', sizeof settings.usernetPath);
  RunDialog(SettingsDlgProc, IDD_SETTINGS, HWND_DESKTOP, [&](HWND dlg) {
    EXPECT_EQ(TextOf(dlg, ID_USERNETPATH), std::string(149, 'u'));
    Key(Qt::Key_Escape);
  });
}

// A shorter path leaves the tail of the longer one behind its zero byte:
// the block is stored byte for byte as it stands.
TEST_F(SettingsDialog, ShorterPathKeepsTheOldTail) {
  const char* const old = "/a/very/long/old/path/usernet.dat";
  std::strcpy(settings.usernetPath, old);
  RunDialog(SettingsDlgProc, IDD_SETTINGS, HWND_DESKTOP, [&](HWND dlg) {
    TypeInto(dlg, ID_USERNETPATH, "/b/u");
    Click(dlg, DID_OK);
  });
  SettingsBlock saved = SavedBlock();
  EXPECT_STREQ(saved.usernetPath, "/b/u");
  EXPECT_STREQ(saved.usernetPath + 5, old + 5);
}

TEST_F(SettingsDialog, CancelEscapeAndCloseChangeNothing) {
  struct Way { const char* name; std::function<void(HWND)> end; };
  const Way ways[] = {
      {"Cancel", [](HWND dlg) { Click(dlg, DID_CANCEL); }},
      {"Escape", [](HWND) { Key(Qt::Key_Escape); }},
      {"Close", [](HWND dlg) { CloseWindow(dlg); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    std::memset(&settings, 0, sizeof settings);
    std::strcpy(settings.usernetPath, "/srv/usernet.dat");
    settings.updateInterval = 700;
    settings.priorityDelta = 3;
    SettingsBlock before = settings;
    timerArmed = 1;
    ULONG result = RunDialog(SettingsDlgProc, IDD_SETTINGS, HWND_DESKTOP, [&](HWND dlg) {
      TypeInto(dlg, ID_USERNETPATH, "/elsewhere");
      TypeInto(dlg, ID_INTERVAL, "50");
      TypeInto(dlg, ID_PRIORITY, "-2");
      way.end(dlg);
    });
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(std::memcmp(&settings, &before, sizeof settings), 0);
    EXPECT_EQ(timerArmed, 1);
    EXPECT_FALSE(std::filesystem::exists(SETTINGS_FILE_NAME));
  }
}

TEST_F(SettingsDialog, OtherCommandsKeepItOpen) {
  RunDialog(SettingsDlgProc, IDD_SETTINGS, HWND_DESKTOP,
            DialogSteps{[](HWND dlg) {
                          WinSendMsg(dlg, WM_COMMAND, MPFROMSHORT(999), nullptr);
                          pmtest::Pump();
                        },
                        [](HWND dlg) { Click(dlg, DID_CANCEL); }});
}

// The save fails on a read-only settings file: the box, the dialog closes,
// the new values stay in memory, the timer keeps its period (timerArmed
// stays set) and the file keeps its old content.
TEST_F(SettingsDialog, ReadOnlySettingsFileIsReported) {
  std::strcpy(settings.usernetPath, "/srv/usernet.dat");
  settings.updateInterval = 1000;
  settings.priorityDelta = 5;
  ASSERT_TRUE(SaveSettings());
  std::vector<uint8_t> before = FileBytes(SETTINGS_FILE_NAME);
  ASSERT_EQ(chmod(SETTINGS_FILE_NAME, 0444), 0);
  timerArmed = 1;
  ULONG result = RunDialog(SettingsDlgProc, IDD_SETTINGS, HWND_DESKTOP, [&](HWND dlg) {
    TypeInto(dlg, ID_INTERVAL, "250");
    Click(dlg, DID_OK);
  });
  EXPECT_EQ(result, 1u);
  ASSERT_EQ(BoxTexts().size(), 1u);
  EXPECT_EQ(BoxTexts()[0], "Unable to open ini file.\rERROR Line 768");
  EXPECT_EQ(pmtest::MessageBoxes()[0].style, MB_OK | MB_WARNING | MB_MOVEABLE);
  EXPECT_EQ(settings.updateInterval, 250);
  EXPECT_EQ(timerArmed, 1);
  EXPECT_EQ(FileBytes(SETTINGS_FILE_NAME), before);
}

// From the menu: a new interval saved in the dialog is the update timer's
// period from the client's next message on. The old period is an hour, so
// any poll after the dialog comes from the new one.
TEST_F(SettingsDialog, NewIntervalTakesEffectAfterTheSave) {
  const std::string usernet = dir + "/usernet.dat";
  std::vector<NodeRecord> nodes(3, MakeRecord('0', "", "", "", ""));
  kxtest::WriteUsernet(usernet, nodes);
  OpenUsernet(usernet);
  settings.updateInterval = 3600 * 1000;
  settings.priorityDelta = 0;
  ASSERT_TRUE(WinRegisterClass(hab, PROGRAM_TITLE, ClientWndProc, 0, 0));
  ULONG flags = FCF_STANDARD;
  hwndFrame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, PROGRAM_TITLE, "", 0, NULLHANDLE,
                                 ID_MAINWND, &hwndClient);
  ASSERT_NE(hwndFrame, NULLHANDLE);
  WinSetWindowPos(hwndFrame, HWND_TOP, 10, 10, 600, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW);
  PumpUntil([] { return hwndNodeList != NULLHANDLE; });
  ASSERT_NE(hwndNodeList, NULLHANDLE);
  WinPostMsg(hwndClient, WM_NULL, nullptr, nullptr);  // arms the hour-long timer
  pmtest::Pump();
  ASSERT_EQ(timerArmed, 1);
  const int32_t afterFirstPoll = nextNode;

  RunDialog(SettingsDlgProc, IDD_SETTINGS, hwndClient, [&](HWND dlg) {
    TypeInto(dlg, ID_INTERVAL, "20");
    Click(dlg, DID_OK);
  });
  EXPECT_EQ(settings.updateInterval, 20);
  EXPECT_EQ(timerArmed, 0);
  WinPostMsg(hwndClient, WM_NULL, nullptr, nullptr);  // the client's next message
  EXPECT_TRUE(PumpUntil([&] { return nextNode != afterFirstPoll; }))
      << "no poll step with the new period";
  WinDestroyWindow(hwndFrame);
  hwndFrame = hwndClient = hwndNodeList = NULLHANDLE;
}

}  // namespace
