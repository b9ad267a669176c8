// Dialogs driven through real key and mouse input on their widgets: the tab
// order, Enter, Escape and Close, swallowed commands, entry field limits,
// radio groups and check boxes, and the modal loop going on underneath.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QWidget>
#include <string>
#include <vector>

#include "pm/pm.h"
#include "tests/pmtest/pmtest.h"

namespace {

constexpr USHORT IDD_TEST = 900;
constexpr USHORT IDD_FOCUS = 901;
constexpr ULONG ID_NAME = 10, ID_CITY = 11;
constexpr ULONG ID_R1 = 20, ID_R2 = 21, ID_R3 = 22, ID_R4 = 23;
constexpr ULONG ID_MAIL = 30, ID_LABEL = 40, ID_OTHER = 50, ID_BOX = 51;
constexpr ULONG UM_PING = WM_USER + 7;
constexpr ULONG UM_GIVEUP = WM_USER + 8;  // ends a dialog a test failed to end
constexpr ULONG GAVE_UP = 999;

#define RADIO (WS_VISIBLE | BS_AUTORADIOBUTTON)
// Two entry fields, four radio buttons in two columns forming one group
// that starts with none checked, a check box, a label, and three push
// buttons: OK (default), Cancel, and one whose command the procedure keeps.
const DLGITEMDEF testItems[] = {
    {ID_NAME, WC_ENTRYFIELD, "", WS_VISIBLE | WS_TABSTOP | WS_GROUP | ES_MARGIN, 8, 90, 100, 8, {0, 0}},
    {ID_CITY, WC_ENTRYFIELD, "", WS_VISIBLE | WS_TABSTOP | ES_AUTOSCROLL, 8, 74, 100, 8, {0, 0}},
    {ID_R1, WC_BUTTON, "One", RADIO | WS_GROUP | WS_TABSTOP, 130, 90, 50, 10, {0, 0}},
    {ID_R2, WC_BUTTON, "Two", RADIO, 130, 80, 50, 10, {0, 0}},
    {ID_R3, WC_BUTTON, "Three", RADIO, 190, 90, 50, 10, {0, 0}},
    {ID_R4, WC_BUTTON, "Four", RADIO, 190, 80, 50, 10, {0, 0}},
    {ID_MAIL, WC_BUTTON, "Mail", WS_VISIBLE | BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP, 8, 50, 60, 10, {0, 0}},
    {ID_LABEL, WC_STATIC, "Label", WS_VISIBLE | SS_TEXT | DT_LEFT, 8, 40, 60, 8, {0, 0}},
    {DID_OK, WC_BUTTON, "OK", WS_VISIBLE | BS_PUSHBUTTON | BS_DEFAULT | WS_GROUP | WS_TABSTOP, 6, 4, 51, 14, {0, 0}},
    {DID_CANCEL, WC_BUTTON, "Cancel", WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP, 62, 4, 51, 14, {0, 0}},
    {ID_OTHER, WC_BUTTON, "Other", WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP, 118, 4, 51, 14, {0, 0}},
    {ID_BOX, WC_BUTTON, "Box", WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP, 174, 4, 51, 14, {0, 0}},
};
const DLGTEMPLATEDEF testTemplate = {
    IDD_TEST, WC_FRAME, "Test Dialog", 20, 20, 250, 110,
    WS_VISIBLE | WS_CLIPSIBLINGS | WS_SAVEBITS | FS_SCREENALIGN | FS_DLGBORDER, FCF_TITLEBAR | FCF_SYSMENU,
    testItems, sizeof testItems / sizeof testItems[0],
};
const DLGTEMPLATEDEF focusTemplate = {
    IDD_FOCUS, WC_FRAME, "Focus", 20, 20, 250, 110,
    WS_VISIBLE | FS_SCREENALIGN | FS_DLGBORDER, FCF_TITLEBAR | FCF_SYSMENU,
    testItems, sizeof testItems / sizeof testItems[0],
};
const RESOURCEDEF testResources[] = {
    {IDD_TEST, nullptr, 0, nullptr, 0, nullptr, &testTemplate},
    {IDD_FOCUS, nullptr, 0, nullptr, 0, nullptr, &focusTemplate},
};

struct Seen {
  ULONG msg;
  LONG mp1, mp2;
};
std::vector<Seen> g_seen;        // what the test procedure was sent
ULONG g_messageBoxResult = 0;    // WinMessageBox's answer inside the dialog
bool g_pingSawVisible = false;   // UM_PING arrived with the dialog shown
int g_ticks = 0;
HWND g_dialog = NULLHANDLE;

// Records commands and notifications; OK and Cancel end the dialog with
// 100 + their id, "Other" is kept, "Box" opens a message box.
MRESULT TestDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_INITDLG:
      g_dialog = hwnd;
      WinPostMsg(hwnd, UM_PING, nullptr, nullptr);
      break;
    case UM_GIVEUP:
      WinDismissDlg(hwnd, GAVE_UP);
      return nullptr;
    case UM_PING:
      g_pingSawVisible = pmtest::Widget(hwnd)->isVisible();
      g_seen.push_back({msg, 0, 0});
      return nullptr;
    case WM_COMMAND:
      g_seen.push_back({msg, LONGFROMMP(mp1), LONGFROMMP(mp2)});
      switch (SHORT1FROMMP(mp1)) {
        case DID_OK:
        case DID_CANCEL:
          WinDismissDlg(hwnd, 100 + SHORT1FROMMP(mp1));
          return nullptr;
        case ID_BOX:
          g_messageBoxResult = WinMessageBox(HWND_DESKTOP, hwnd, "Inside\rthe dialog", "Box", 0,
                                             MB_OK | MB_WARNING | MB_MOVEABLE);
          return nullptr;
      }
      return nullptr;  // swallowed: the dialog stays open
    case WM_CONTROL:
      g_seen.push_back({msg, LONGFROMMP(mp1), LONGFROMMP(mp2)});
      return nullptr;
  }
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

// Puts the focus on the city field itself and says so.
MRESULT FocusDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_INITDLG) {
    g_dialog = hwnd;
    WinSetFocus(HWND_DESKTOP, WinWindowFromID(hwnd, ID_CITY));
    return MRFROMLONG(TRUE);
  }
  return TestDlgProc(hwnd, msg, mp1, mp2);
}

QWidget* item(HWND dlg, ULONG id) { return pmtest::Widget(WinWindowFromID(dlg, id)); }
// The dialog's focus item. The dialog's own record of it rather than the
// application's: the hook may run before the window system has made the
// dialog the active window.
QWidget* focused() { return g_dialog ? pmtest::Widget(g_dialog)->focusWidget() : nullptr; }
QAbstractButton* button(HWND dlg, ULONG id) { return qobject_cast<QAbstractButton*>(item(dlg, id)); }
ULONG focusId(HWND dlg) {
  for (ULONG id : {ID_NAME, ID_CITY, ID_R1, ID_R2, ID_R3, ID_R4, ID_MAIL, ULONG(DID_OK), ULONG(DID_CANCEL),
                   ID_OTHER, ID_BOX})
    if (item(dlg, id) == focused()) return id;
  return 0;
}
void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QWidget* w = focused();
  ASSERT_NE(w, nullptr);
  QTest::keyClick(w, Qt::Key(k), mods);
}
bool checked(HWND dlg, ULONG id) { return LONGFROMMR(WinSendDlgItemMsg(dlg, id, BM_QUERYCHECK, nullptr, nullptr)) != 0; }
std::vector<ULONG> commands() {
  std::vector<ULONG> out;
  for (const Seen& s : g_seen)
    if (s.msg == WM_COMMAND) out.push_back(ULONG(s.mp1 & 0xFFFF));
  return out;
}

class DialogInput : public ::testing::Test {
 protected:
  void SetUp() override {
    PmBindResources(testResources, sizeof testResources / sizeof testResources[0]);
    hab = WinInitialize(0);
    ASSERT_NE(hab, NULLHANDLE);
    hmq = WinCreateMsgQueue(hab, 0);
    g_seen.clear();
    g_messageBoxResult = 0;
    g_pingSawVisible = false;
    g_ticks = 0;
    g_dialog = NULLHANDLE;
  }
  void TearDown() override {
    pmtest::SetModalHook({});
    pmtest::SetMessageBoxHook({});
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    pmtest::Reset();
  }
  // Runs the test dialog with `drive` as its modal hook; returns its result.
  ULONG run(std::function<void(HWND)> drive, PFNWP proc = TestDlgProc, ULONG id = IDD_TEST) {
    pmtest::SetModalHook([drive](HWND modal) {
      if (modal != g_dialog) return;
      drive(modal);
      // A dialog that the drive left open, once what it posted has been
      // handled, ends with GAVE_UP instead of hanging the test.
      pmtest::Pump();
      if (pmtest::Widget(modal) && pmtest::Widget(modal)->isVisible())
        WinPostMsg(modal, UM_GIVEUP, nullptr, nullptr);
    });
    return WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, proc, NULLHANDLE, id, nullptr);
  }
  HAB hab = NULLHANDLE;
  HMQ hmq = NULLHANDLE;
};

TEST_F(DialogInput, TabAndShiftTabFollowTheTabStopsInTemplateOrder) {
  std::vector<ULONG> forward, backward;
  ULONG first = 0;
  ULONG result = run([&](HWND dlg) {
    first = focusId(dlg);
    for (int i = 0; i < 8; ++i) {
      key(Qt::Key_Tab);
      forward.push_back(focusId(dlg));
    }
    for (int i = 0; i < 8; ++i) {
      key(Qt::Key_Tab, Qt::ShiftModifier);
      backward.push_back(focusId(dlg));
    }
    key(Qt::Key_Escape);
  });
  EXPECT_EQ(result, 100u + DID_CANCEL);
  EXPECT_EQ(first, ID_NAME);  // no focus item named: the first tab stop
  // The radio buttons after the first and the label are no tab stops.
  EXPECT_EQ(forward, (std::vector<ULONG>{ID_CITY, ID_R1, ID_MAIL, DID_OK, DID_CANCEL, ID_OTHER, ID_BOX, ID_NAME}));
  EXPECT_EQ(backward, (std::vector<ULONG>{ID_BOX, ID_OTHER, DID_CANCEL, DID_OK, ID_MAIL, ID_R1, ID_CITY, ID_NAME}));
}

TEST_F(DialogInput, InitDlgReturningTrueKeepsTheFocusTheProcedureSet) {
  ULONG first = 0;
  run(
      [&](HWND dlg) {
        first = focusId(dlg);
        key(Qt::Key_Escape);
      },
      FocusDlgProc, IDD_FOCUS);
  EXPECT_EQ(first, ID_CITY);
}

// Each way of ending the dialog, as the procedure sees it.
TEST_F(DialogInput, EnterEscapeAndCloseReachTheProcedureAsCommands) {
  struct Case {
    const char* name;
    std::function<void(HWND)> act;
    ULONG command, source, result;
  };
  const Case cases[] = {
      {"Enter in an entry field", [](HWND) { key(Qt::Key_Return); }, DID_OK, CMDSRC_PUSHBUTTON, 101},
      {"keypad Enter on a radio button",
       [](HWND dlg) {
         item(dlg, ID_R1)->setFocus();
         key(Qt::Key_Enter, Qt::KeypadModifier);
       },
       DID_OK, CMDSRC_PUSHBUTTON, 101},
      {"Enter on the focused Cancel button",
       [](HWND dlg) {
         item(dlg, DID_CANCEL)->setFocus();
         key(Qt::Key_Return);
       },
       DID_CANCEL, CMDSRC_PUSHBUTTON, 102},
      {"Space on OK",
       [](HWND dlg) {
         item(dlg, DID_OK)->setFocus();
         key(Qt::Key_Space);
       },
       DID_OK, CMDSRC_PUSHBUTTON, 101},
      {"mouse on OK", [](HWND dlg) { QTest::mouseClick(item(dlg, DID_OK), Qt::LeftButton); }, DID_OK,
       CMDSRC_PUSHBUTTON, 101},
      {"Escape", [](HWND) { key(Qt::Key_Escape); }, DID_CANCEL, CMDSRC_ACCELERATOR, 102},
      {"Close in the system menu", [](HWND dlg) { pmtest::Widget(dlg)->close(); }, DID_CANCEL, CMDSRC_OTHER, 102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_seen.clear();
    g_dialog = NULLHANDLE;
    ULONG result = run(c.act);
    EXPECT_EQ(result, c.result);
    ASSERT_EQ(commands(), std::vector<ULONG>{c.command});
    for (const Seen& s : g_seen)
      if (s.msg == WM_COMMAND) EXPECT_EQ(s.mp2, LONGFROMMP(MPFROM2SHORT(SHORT(c.source), FALSE)));
  }
}

TEST_F(DialogInput, ASwallowedCommandKeepsTheDialogOpen) {
  bool openAfter = false;
  HWND modalAfter = NULLHANDLE;
  ULONG result = run([&](HWND dlg) {
    QTest::mouseClick(item(dlg, ID_OTHER), Qt::LeftButton);
    pmtest::Pump();
    openAfter = pmtest::Widget(dlg)->isVisible();
    modalAfter = pmtest::ActiveModal();
    key(Qt::Key_Return);  // the focused button again: kept too
    pmtest::Pump();
    QTest::mouseClick(item(dlg, DID_OK), Qt::LeftButton);
  });
  EXPECT_TRUE(openAfter);
  EXPECT_EQ(modalAfter, g_dialog);
  EXPECT_EQ(commands(), (std::vector<ULONG>{ID_OTHER, ID_OTHER, DID_OK}));
  EXPECT_EQ(result, 101u);
}

TEST_F(DialogInput, EntryFieldsRefuseKeystrokesBeyondTheirLimit) {
  std::string name, city, cut;
  ULONG limitResult = 0;
  run([&](HWND dlg) {
    // Default limit: 32 characters.
    QTest::keyClicks(item(dlg, ID_NAME), QString(33, u'a'));
    // After a limit of 25: the 26th is refused.
    limitResult = LONGFROMMR(WinSendDlgItemMsg(dlg, ID_CITY, EM_SETTEXTLIMIT, MPFROMSHORT(25), nullptr));
    item(dlg, ID_CITY)->setFocus();
    QTest::keyClicks(item(dlg, ID_CITY), QString(26, u'b'));
    char buf[64];
    WinQueryWindowText(WinWindowFromID(dlg, ID_NAME), sizeof buf, buf);
    name = buf;
    WinQueryWindowText(WinWindowFromID(dlg, ID_CITY), sizeof buf, buf);
    city = buf;
    // A text set longer than the limit is cut to it.
    WinSetWindowText(WinWindowFromID(dlg, ID_CITY), std::string(40, 'c').c_str());
    WinQueryWindowText(WinWindowFromID(dlg, ID_CITY), sizeof buf, buf);
    cut = buf;
    key(Qt::Key_Escape);
  });
  EXPECT_EQ(name, std::string(32, 'a'));
  EXPECT_EQ(limitResult, ULONG(TRUE));
  EXPECT_EQ(city, std::string(25, 'b'));
  EXPECT_EQ(cut, std::string(25, 'c'));
}

TEST_F(DialogInput, EntryFieldsTakeCodePage437AndRefuseWhatItCannotHold) {
  std::string typed;
  run([&](HWND dlg) {
    // Key events carrying the characters themselves; the euro sign has no
    // code page 437 form.
    for (QChar c : QStringLiteral(u"Zo\u00EB \u00BD\u20AC")) {
      QTest::sendKeyEvent(QTest::Press, item(dlg, ID_NAME), Qt::Key_unknown, QString(c), Qt::NoModifier);
      QTest::sendKeyEvent(QTest::Release, item(dlg, ID_NAME), Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    char buf[64];
    WinQueryWindowText(WinWindowFromID(dlg, ID_NAME), sizeof buf, buf);
    typed = buf;
    key(Qt::Key_Escape);
  });
  EXPECT_EQ(typed, "Zo\x89 \xAB");
}

TEST_F(DialogInput, RadioButtonsInTwoColumnsAreOneGroupThatStartsWithNoneChecked) {
  std::vector<std::vector<bool>> states;
  std::vector<ULONG> focusAfterArrows;
  auto snapshot = [&](HWND dlg) {
    states.push_back({checked(dlg, ID_R1), checked(dlg, ID_R2), checked(dlg, ID_R3), checked(dlg, ID_R4)});
  };
  run([&](HWND dlg) {
    snapshot(dlg);                                              // none checked
    QTest::mouseClick(button(dlg, ID_R3), Qt::LeftButton);      // second column
    snapshot(dlg);
    QTest::mouseClick(button(dlg, ID_R1), Qt::LeftButton);      // first column takes it over
    snapshot(dlg);
    key(Qt::Key_Down);                                          // focus and check move on
    focusAfterArrows.push_back(focusId(dlg));
    snapshot(dlg);
    key(Qt::Key_Right);
    key(Qt::Key_Right);
    focusAfterArrows.push_back(focusId(dlg));
    key(Qt::Key_Down);                                          // wraps to the group's start
    focusAfterArrows.push_back(focusId(dlg));
    key(Qt::Key_Up);                                            // and back
    focusAfterArrows.push_back(focusId(dlg));
    snapshot(dlg);
    WinSendDlgItemMsg(dlg, ID_R4, BM_SETCHECK, MPFROMSHORT(0), nullptr);  // clears the group
    snapshot(dlg);
    WinSendDlgItemMsg(dlg, ID_R2, BM_SETCHECK, MPFROMSHORT(1), nullptr);
    snapshot(dlg);
    key(Qt::Key_Escape);
  });
  using S = std::vector<bool>;
  EXPECT_EQ(states, (std::vector<S>{S{0, 0, 0, 0}, S{0, 0, 1, 0}, S{1, 0, 0, 0}, S{0, 1, 0, 0},
                                    S{0, 0, 0, 1}, S{0, 0, 0, 0}, S{0, 1, 0, 0}}));
  EXPECT_EQ(focusAfterArrows, (std::vector<ULONG>{ID_R2, ID_R4, ID_R1, ID_R4}));
  // Every click by mouse or arrow is reported to the dialog.
  std::vector<ULONG> clicked;
  for (const Seen& s : g_seen)
    if (s.msg == WM_CONTROL && ((s.mp1 >> 16) & 0xFFFF) == ULONG(BN_CLICKED)) clicked.push_back(s.mp1 & 0xFFFF);
  EXPECT_EQ(clicked, (std::vector<ULONG>{ID_R3, ID_R1, ID_R2, ID_R3, ID_R4, ID_R1, ID_R4}));
}

TEST_F(DialogInput, ArrowsInAnEntryFieldMoveTheCursorLeftRightAndTheFocusUpDown) {
  ULONG afterLeft = 0, afterDown = 0, afterUp = 0;
  int cursor = -1;
  run([&](HWND dlg) {
    QTest::keyClicks(item(dlg, ID_NAME), "abc");
    key(Qt::Key_Left);
    afterLeft = focusId(dlg);
    cursor = qobject_cast<QLineEdit*>(item(dlg, ID_NAME))->cursorPosition();
    key(Qt::Key_Down);
    afterDown = focusId(dlg);
    key(Qt::Key_Up);
    afterUp = focusId(dlg);
    key(Qt::Key_Escape);
  });
  EXPECT_EQ(afterLeft, ID_NAME);
  EXPECT_EQ(cursor, 2);
  EXPECT_EQ(afterDown, ID_CITY);
  EXPECT_EQ(afterUp, ID_NAME);
}

TEST_F(DialogInput, CheckBoxTogglesWithSpaceMouseAndBmSetCheck) {
  std::vector<bool> states;
  run([&](HWND dlg) {
    states.push_back(checked(dlg, ID_MAIL));
    item(dlg, ID_MAIL)->setFocus();
    key(Qt::Key_Space);
    states.push_back(checked(dlg, ID_MAIL));
    QTest::mouseClick(button(dlg, ID_MAIL), Qt::LeftButton);
    states.push_back(checked(dlg, ID_MAIL));
    WinSendDlgItemMsg(dlg, ID_MAIL, BM_SETCHECK, MPFROMSHORT(1), nullptr);
    states.push_back(checked(dlg, ID_MAIL));
    key(Qt::Key_Escape);
  });
  EXPECT_EQ(states, (std::vector<bool>{false, true, false, true}));
}

// A window of the test's own class whose timer keeps ticking under the dialog.
MRESULT TickWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_TIMER) {
    ++g_ticks;
    if (g_ticks == 3 && g_dialog) WinDismissDlg(g_dialog, 7);
    return nullptr;
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

TEST_F(DialogInput, TimersAndPostedMessagesGoOnWhileTheDialogIsOpen) {
  ASSERT_TRUE(WinRegisterClass(hab, "DlgTick", TickWndProc, 0, 0));
  ULONG fcf = FCF_TITLEBAR;
  HWND client = NULLHANDLE;
  HWND frame = WinCreateStdWindow(HWND_DESKTOP, 0, &fcf, "DlgTick", "Owner", 0, NULLHANDLE, 0, &client);
  ASSERT_NE(client, NULLHANDLE);
  WinStartTimer(hab, client, 1, 10);
  // No hook: the dialog waits until the owner's third tick dismisses it.
  pmtest::SetModalHook({});
  ULONG result = WinDlgBox(HWND_DESKTOP, client, TestDlgProc, NULLHANDLE, IDD_TEST, nullptr);
  WinStopTimer(hab, client, 1);
  EXPECT_EQ(result, 7u);
  EXPECT_EQ(g_ticks, 3);
  EXPECT_TRUE(g_pingSawVisible);  // posted at WM_INITDLG, arrived once shown
  ASSERT_FALSE(g_seen.empty());
  EXPECT_EQ(g_seen.front().msg, UM_PING);
  EXPECT_EQ(WinWindowFromID(g_dialog, ID_NAME), NULLHANDLE);  // destroyed on return
  WinDestroyWindow(frame);
}

TEST_F(DialogInput, AMessageBoxOpensFromInsideTheDialog) {
  pmtest::ClearMessageBoxes();
  pmtest::SetMessageBoxHook([](const pmtest::MessageBoxSeen&) { return true; });
  bool openAfter = false;
  ULONG result = run([&](HWND dlg) {
    QTest::mouseClick(item(dlg, ID_BOX), Qt::LeftButton);
    pmtest::Pump();
    openAfter = pmtest::Widget(dlg)->isVisible();
    item(dlg, DID_OK)->setFocus();
    key(Qt::Key_Space);
  });
  EXPECT_EQ(result, 101u);
  EXPECT_TRUE(openAfter);
  EXPECT_EQ(g_messageBoxResult, MBID_OK);
  ASSERT_EQ(pmtest::MessageBoxes().size(), 1u);
  EXPECT_EQ(pmtest::MessageBoxes()[0].owner, g_dialog);
  EXPECT_EQ(pmtest::MessageBoxes()[0].text, "Inside\rthe dialog");
}

TEST_F(DialogInput, MissingTemplateIsAnError) {
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, TestDlgProc, NULLHANDLE, 4242, nullptr), DID_ERROR);
  EXPECT_EQ(WinDismissDlg(12345, 1), FALSE);
}

}  // namespace
