// Shared set-up for the dialog tests: a fresh window layer and current
// directory per test, a small usernet file, and real input on the dialogs'
// widgets from inside their modal loops.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <Qt>

#include "core/usernet.h"
#include "pm/pm.h"
#include "tests/pmtest/pmtest.h"
#include "tests/core/usernet_fixture.h"

class QWidget;

namespace dlgtest {

// Steps that drive one opening of a dialog (see RunDialog).
using DialogSteps = std::vector<std::function<void(HWND)>>;

// A record with the given flag and texts (each a field's text; the rest of
// every field zero) and lastUpdate.
NodeRecord MakeRecord(uint8_t flag, const char* name, const char* city, const char* operation,
                      const char* message, int32_t lastUpdate = 0, uint8_t mailWaiting = 0);

// Node n's record as it stands in the file (raw bytes and decoded).
std::vector<uint8_t> RecordBytes(const std::string& path, int nodeCount, int n);
NodeRecord RecordInFile(const std::string& path, int nodeCount, int n);
std::vector<uint8_t> FileBytes(const std::string& path);

// Each test runs in its own empty current directory (the settings file is
// "kestrix2.ini" there) with the window layer brought up as start-up does,
// and every message box recorded and answered with OK at once.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir;  // the current directory of the test

  // Runs the dialog modally; `drive` runs inside its modal loop once it is
  // shown, with the dialog's handle, and must end it with real input. The
  // dialog's result is returned (0 when it never showed).
  ULONG RunDialog(PFNWP proc, ULONG id, HWND owner, const std::function<void(HWND)>& drive);
  // The same in steps, each run from the dialog's own modal loop: the first
  // once the dialog shows, every further one once that loop has come round
  // again after the step before. So a step that should leave the dialog open
  // is proved to: before each further step the dialog must still be on the
  // screen and its loop still running (a dismissed dialog hides and its loop
  // ends, so the remaining steps never run and the test fails). The last
  // step must end the dialog.
  ULONG RunDialog(PFNWP proc, ULONG id, HWND owner, const DialogSteps& steps);

  // Opens `path` as the program's usernet file and reads its header.
  void OpenUsernet(const std::string& path);

 private:
  std::string oldDir;
};

// Real input on a dialog's controls; each then runs the queue once, as the
// message loop would, so the notification it posted has been handled.
QWidget* Control(HWND dlg, ULONG id);
void Click(HWND dlg, ULONG id);
// Clears the entry field through the keyboard and types `text` (UTF-8).
void TypeInto(HWND dlg, ULONG id, const std::string& text);
// A key pressed on whatever has the focus.
void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// The window text of a control, code page 437.
std::string TextOf(HWND dlg, ULONG id);
bool IsChecked(HWND dlg, ULONG id);
// Closes the dialog as the title bar's Close does.
void CloseWindow(HWND dlg);

// Runs the layer's queue and Qt's events until `done` holds or the time is
// up; returns `done`'s last answer. For waits on timers and other
// processes, never to measure them.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000);

// Where a drawn text stated at `reference` pels belongs in this dialog: the
// reference font of its screen class has two pels per dialog unit on a wide
// screen and one and a half on a small one, and this dialog's units are
// measured from its size in pels against the template's size in units.
// `at` is compared within half a unit plus a pel of rounding.
void ExpectDrawnAt(HWND dlg, int templateCx, int templateCy, POINTL reference, bool wide, POINTL at,
                   LONG yOrigin = 0);

// Runs `body` with the application font at each scale of its point size,
// so that dialogs opened inside are laid out in that font.
void ForFontScales(std::initializer_list<double> scales, const std::function<void(double)>& body);

// The texts of the message boxes seen since the last ClearMessageBoxes.
std::vector<std::string> BoxTexts();

}  // namespace dlgtest
