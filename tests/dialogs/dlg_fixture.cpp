/*
 * Gives each dialog test a scratch directory, cleared settings and a message queue, then works a
 * real modal dialog from inside its own loop. SetUp prepares the global state that the dialog code
 * shares, and TearDown releases it and goes back to the old directory. RunDialog installs a hook,
 * opens the dialog and runs the test's steps, which use the input helpers to click, type and read
 * controls. The record helpers build node records and read them back from a file, so a test can
 * compare what was stored.
 */
#include "tests/dialogs/dlg_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/errors.h"
#include "core/poller.h"
#include "resources/resources.h"
#include "settings/settings.h"
#include "shell/shell.h"

namespace dlgtest {

// Zeroes the whole field, then copies at most width bytes. Text that fills the field has no zero
// byte after it: "ABCDEFG" in a field of 5 is stored as "ABCDE".
static void SetText(char* field, size_t width, const char* text) {
  std::memset(field, 0, width);
  std::memcpy(field, text, std::min(width, std::strlen(text)));
}

NodeRecord MakeRecord(uint8_t flag, const char* name, const char* city, const char* operation,
                      const char* message, int32_t lastUpdate, uint8_t mailWaiting) {
  NodeRecord r;
  std::memset(&r, 0, sizeof r);
  r.statusFlag = flag;
  r.mailWaiting = mailWaiting;
  SetText(r.name, sizeof r.name, name);
  SetText(r.city, sizeof r.city, city);
  SetText(r.operation, sizeof r.operation, operation);
  SetText(r.message, sizeof r.message, message);
  r.lastUpdate = lastUpdate;
  return r;
}

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Node numbers start at 1. A file too short to hold the whole record gives an empty vector,
// checked before the iterators are formed.
std::vector<uint8_t> RecordBytes(const std::string& path, int nodeCount, int n) {
  std::vector<uint8_t> all = FileBytes(path);
  size_t at = RecordOffsetFor(static_cast<unsigned>(nodeCount), n);
  if (all.size() < at + NODE_RECORD_SIZE) return {};
  return std::vector<uint8_t>(all.begin() + static_cast<long>(at),
                              all.begin() + static_cast<long>(at + NODE_RECORD_SIZE));
}

// A record that can't be read comes back all zero, just like a stored zero record; RecordBytes
// tells the two apart by its size.
NodeRecord RecordInFile(const std::string& path, int nodeCount, int n) {
  std::vector<uint8_t> bytes = RecordBytes(path, nodeCount, n);
  NodeRecord r;
  std::memset(&r, 0, sizeof r);
  if (bytes.size() == NODE_RECORD_SIZE) DecodeNodeRecord(bytes.data(), &r);
  return r;
}

void DialogTest::SetUp() {
  oldDir = std::filesystem::current_path();
  char tmpl[] = "/tmp/kx-dialogs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir = tmpl;
  std::filesystem::current_path(dir);

  std::memset(&settings, 0, sizeof settings);
  // Starts as armed, so a test can see a successful save clear it.
  timerArmed = 1;
  selectedNode = 0;
  PmBindResources(programResources, programResourceCount);
  BindErrorHelpers();
  hab = WinInitialize(0);
  ASSERT_NE(hab, NULLHANDLE);
  hmq = WinCreateMsgQueue(hab, 0);
  ASSERT_NE(hmq, NULLHANDLE);
  pmtest::ClearMessageBoxes();
  pmtest::SetMessageBoxHook([](const pmtest::MessageBoxSeen&) { return true; });
}

void DialogTest::TearDown() {
  CloseUsernetFile();
  pmtest::SetModalHook(nullptr);
  pmtest::SetMessageBoxHook(nullptr);
  pmtest::SetScreenWidth(0);
  if (hmq != NULLHANDLE) WinDestroyMsgQueue(hmq);
  if (hab != NULLHANDLE) WinTerminate(hab);
  hmq = hab = NULLHANDLE;
  hwndClient = NULLHANDLE;
  pmtest::Reset();
  // The scratch directory must stop being the current one before it is removed.
  std::filesystem::current_path(oldDir);
  std::error_code ec;
  // Tests may take permissions away, as with a read-only settings file. The directory comes first,
  // since listing and emptying it need its own permissions; the error codes keep cleanup from
  // throwing.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(dir, ec);
}

ULONG DialogTest::RunDialog(PFNWP proc, ULONG id, HWND owner,
                            const std::function<void(HWND)>& drive) {
  return RunDialog(proc, id, owner, DialogSteps{drive});
}

// A further step is a queued Qt call, which only a running modal loop
// handles. Its context object dies with this call, so a step still pending
// when the dialog's loop has ended never runs at all.
ULONG DialogTest::RunDialog(PFNWP proc, ULONG id, HWND owner, const DialogSteps& steps) {
  size_t ran = 0;
  QObject pending;
  // A named std::function, so that the queued lambda can call it again for the next step.
  std::function<void(HWND)> runStep = [&](HWND modal) {
    if (ran > 0) {
      QWidget* w = pmtest::Widget(modal);
      const bool shown = w != nullptr && w->isVisible() && pmtest::ActiveModal() == modal;
      EXPECT_TRUE(shown) << "the dialog is no longer shown after step " << ran;
      if (!shown) {
        // Ends the dialog so that WinDlgBox can return; the steps left over are dropped.
        WinDismissDlg(modal, 0);
        return;
      }
    }
    // The count goes up before the step runs, so a step that closes the dialog is included. If the
    // first of two steps closes it, ran stays 1 and the check against steps.size() fails.
    steps[ran++](modal);
    if (ran < steps.size()) QTimer::singleShot(0, &pending, [&runStep, modal] { runStep(modal); });
  };
  // Only the dialog's own loop is driven; message boxes opened from inside
  // it are answered by the box hook and never run a loop of their own.
  bool driven = false;
  pmtest::SetModalHook([&](HWND modal) {
    if (driven) return;
    driven = true;
    // Activation reaches the window through Qt's event queue; the operator
    // types only once the dialog is the active window.
    if (QWidget* w = pmtest::Widget(modal)) EXPECT_TRUE(QTest::qWaitForWindowActive(w->window()));
    runStep(modal);
  });
  ULONG result = WinDlgBox(HWND_DESKTOP, owner, proc, NULLHANDLE, id, nullptr);
  // The hook refers to locals of this call and must not outlive it.
  pmtest::SetModalHook(nullptr);
  EXPECT_TRUE(driven) << "the dialog never showed";
  EXPECT_EQ(ran, steps.size()) << "the dialog closed after step " << ran;
  return result;
}

void DialogTest::OpenUsernet(const std::string& path) {
  // Copies no more than SETTINGS_PATH_LEN - 1 bytes and relies on SetUp having zeroed settings for
  // the final zero byte.
  std::strncpy(settings.usernetPath, path.c_str(), SETTINGS_PATH_LEN - 1);
  ASSERT_EQ(OpenUsernetFile(path.c_str()), 0);
  ReadNodeFileHeader();
}

QWidget* Control(HWND dlg, ULONG id) {
  HWND h = pmtest::FindById(dlg, id);
  return h == NULLHANDLE ? nullptr : pmtest::Widget(h);
}

// The assertion leaves only this helper when the control is missing; the calling test goes on,
// with a failure recorded.
void Click(HWND dlg, ULONG id) {
  QWidget* w = Control(dlg, id);
  ASSERT_NE(w, nullptr) << "no control " << id;
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
  pmtest::Pump();  // the notification it posted
}

// Select-all and Delete clear the old text first, so an empty string just empties the field. The
// text arrives as key presses, so the field's length limit applies: 200 characters typed into the
// path field leave 149.
void TypeInto(HWND dlg, ULONG id, const std::string& text) {
  QWidget* w = Control(dlg, id);
  ASSERT_NE(w, nullptr) << "no control " << id;
  w->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(w, Qt::Key_Delete);
  // QTest spells only ASCII keys; other letters arrive as a key event that
  // carries the character, as a keyboard layout with that letter sends it.
  for (QChar c : QString::fromUtf8(text.c_str())) {
    if (c.unicode() < 0x80)
      QTest::keyClick(w, c.toLatin1());
    else
      QTest::sendKeyEvent(QTest::Click, w, Qt::Key(c.toUpper().unicode()), QString(c), Qt::NoModifier);
  }
}

void Key(Qt::Key key, Qt::KeyboardModifiers modifiers) {
  QWidget* w = QApplication::focusWidget();
  // With no focused control the key goes to the active window.
  if (w == nullptr) w = QApplication::activeWindow();
  ASSERT_NE(w, nullptr) << "nothing has the focus";
  QTest::keyClick(w, key, modifiers);
  pmtest::Pump();
}

std::string TextOf(HWND dlg, ULONG id) {
  char buf[512];
  LONG n = WinQueryWindowText(WinWindowFromID(dlg, id), sizeof buf, buf);
  return std::string(buf, static_cast<size_t>(n < 0 ? 0 : n));
}

bool IsChecked(HWND dlg, ULONG id) {
  return LONGFROMMR(WinSendDlgItemMsg(dlg, id, BM_QUERYCHECK, nullptr, nullptr)) != 0;
}

void CloseWindow(HWND dlg) {
  QWidget* w = pmtest::Widget(dlg);
  ASSERT_NE(w, nullptr);
  w->window()->close();
  pmtest::Pump();
}

// The condition is tested before the deadline, so one that already holds returns true without
// pumping, and it gets a last test once time is up.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    pmtest::Pump();
    QTest::qWait(5);
  }
  return true;
}

std::vector<std::string> BoxTexts() {
  std::vector<std::string> texts;
  for (const pmtest::MessageBoxSeen& b : pmtest::MessageBoxes()) texts.push_back(b.text);
  return texts;
}

}  // namespace dlgtest

namespace dlgtest {

// Converts the reference point to template units, then to the dialog's present size, and allows
// half a unit plus one pel. With wide set, a template 200 units across and a widget 600 pels
// across, kx is 3, so reference.x 100 becomes 100 / 2 * 3 = 150, give or take 2.5. yOrigin is
// added unscaled, in pels.
void ExpectDrawnAt(HWND dlg, int templateCx, int templateCy, POINTL reference, bool wide, POINTL at,
                   LONG yOrigin) {
  QWidget* w = pmtest::Widget(dlg);
  ASSERT_NE(w, nullptr);
  const double kx = double(w->width()) / templateCx, ky = double(w->height()) / templateCy;
  const double perUnit = wide ? 2.0 : 1.5;
  const double x = reference.x / perUnit * kx, y = yOrigin + reference.y / perUnit * ky;
  EXPECT_NEAR(double(at.x), x, kx / 2 + 1) << "x, " << kx << " pels per unit";
  EXPECT_NEAR(double(at.y), y, ky / 2 + 1) << "y, " << ky << " pels per unit";
}

void ForFontScales(std::initializer_list<double> scales, const std::function<void(double)>& body) {
  const QFont original = QApplication::font();
  for (double scale : scales) {
    SCOPED_TRACE("font scale " + std::to_string(scale));
    QFont f = original;
    // Scaled from the original font each time, so factors don't build up: 10 points with 1.5 and
    // then 2 gives 15 and 20.
    f.setPointSizeF(original.pointSizeF() * scale);
    QApplication::setFont(f);
    body(scale);
  }
  QApplication::setFont(original);
}

}  // namespace dlgtest
