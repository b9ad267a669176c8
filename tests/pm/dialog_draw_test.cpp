// Dialog geometry from dialog units, text drawn on a dialog's presentation
// space (kept over repaints, placed by the screen width), and a sample
// dialog saved as a PNG for a person to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <cmath>
#include <cstring>
#include <string>

#include "pm/pm.h"
#include "tests/pmtest/pmtest.h"

namespace {

constexpr USHORT IDD_DRAW = 910;
constexpr USHORT IDD_SAMPLE = 911;
constexpr ULONG UM_DRAW = WM_USER + 1;
// The same string is drawn by DrawDlgProc and measured by countAt, so a change here moves the
// drawing and the counted box together.
const char STAMP[] = "########";

const DLGITEMDEF drawItems[] = {
    {DID_OK, WC_BUTTON, "OK", WS_VISIBLE | BS_PUSHBUTTON | BS_DEFAULT | WS_TABSTOP, 6, 4, 51, 14, {0, 0}},
};
// The dialog has to be wide enough for the stamp at x = 365: with an average character width of 6
// pels, 320 units give 320 * 6 / 4 = 480 pels.
const DLGTEMPLATEDEF drawTemplate = {
    IDD_DRAW, WC_FRAME, "Draw", 40, 30, 320, 133,
    WS_VISIBLE | WS_CLIPSIBLINGS | WS_SAVEBITS | FS_SCREENALIGN | FS_DLGBORDER, FCF_TITLEBAR | FCF_SYSMENU,
    drawItems, 1,
};

#define LABEL (WS_VISIBLE | SS_TEXT | DT_LEFT | DT_VCENTER | DT_MNEMONIC)
#define RADIO (WS_VISIBLE | BS_AUTORADIOBUTTON)
// Only 110 among the radio buttons carries WS_GROUP, and 120 starts the next group, so 110 to 113
// form one group across both columns. SampleDlgProc refers to 111 by number.
const DLGITEMDEF sampleItems[] = {
    {101, WC_ENTRYFIELD, "Framed field", WS_VISIBLE | WS_TABSTOP | WS_GROUP | ES_MARGIN | ES_AUTOSCROLL, 8, 96, 120, 8, {0, 0}},
    {102, WC_ENTRYFIELD, "Bare field", WS_VISIBLE | WS_TABSTOP | ES_AUTOSCROLL, 6, 72, 120, 9, {0, 0}},
    {110, WC_BUTTON, "Logging On", RADIO | WS_GROUP | WS_TABSTOP, 150, 96, 60, 10, {0, 0}},
    {111, WC_BUTTON, "In Door", RADIO, 150, 86, 60, 10, {0, 0}},
    {112, WC_BUTTON, "DTD / NOW!", RADIO, 215, 96, 67, 10, {0, 0}},
    {113, WC_BUTTON, "Event", RADIO, 215, 86, 60, 10, {0, 0}},
    {120, WC_BUTTON, "Mail Waiting", WS_VISIBLE | BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP, 6, 40, 65, 10, {0, 0}},
    {DID_OK, WC_BUTTON, "OK", WS_VISIBLE | BS_PUSHBUTTON | BS_DEFAULT | WS_GROUP | WS_TABSTOP, 6, 4, 51, 14, {0, 0}},
    {DID_CANCEL, WC_BUTTON, "Cancel", WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP, 62, 4, 51, 14, {0, 0}},
    {130, WC_STATIC, "~Name & <b>city</b>:", LABEL, 6, 106, 100, 6, {0, 0}},
    {131, WC_STATIC, "Centred in colour", WS_VISIBLE | SS_TEXT | DT_CENTER | DT_VCENTER, 150, 60, 120, 8,
     {PP_FOREGROUNDCOLOR, 0xAF00AF}},
    {132, WC_STATIC, "Last Update:", WS_VISIBLE | SS_TEXT | DT_CENTER | DT_VCENTER | DT_MNEMONIC, 125, 4, 53, 8, {0, 0}},
};
const DLGTEMPLATEDEF sampleTemplate = {
    IDD_SAMPLE, WC_FRAME, "Sample Dialog", 30, 40, 300, 120,
    WS_VISIBLE | WS_CLIPSIBLINGS | WS_SAVEBITS | FS_SCREENALIGN | FS_DLGBORDER, FCF_TITLEBAR | FCF_SYSMENU,
    sampleItems, sizeof sampleItems / sizeof sampleItems[0],
};
const RESOURCEDEF drawResources[] = {
    {IDD_DRAW, nullptr, 0, nullptr, 0, nullptr, &drawTemplate},
    {IDD_SAMPLE, nullptr, 0, nullptr, 0, nullptr, &sampleTemplate},
};

LONG g_backMix = BM_LEAVEALONE;
// Set once the stamp is drawn. It has to be false before each dialog opens, or the modal hook
// would not wait for that dialog's own drawing.
bool g_drawn = false;
// Recorded in WM_INITDLG so that the modal hooks can tell the dialog under test from another modal
// window.
HWND g_dialog = NULLHANDLE;

// Draws the stamp once, where the program's node edit dialog draws its time.
MRESULT DrawDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_INITDLG:
      g_dialog = hwnd;
      // Posted rather than drawn here, so the drawing happens from the message queue after
      // WM_INITDLG has been handled.
      WinPostMsg(hwnd, UM_DRAW, nullptr, nullptr);
      break;
    case UM_DRAW: {
      HPS ps = WinGetPS(hwnd);
      GpiSetBackColor(ps, g_backMix == BM_OVERPAINT ? CLR_YELLOW : CLR_BACKGROUND);
      GpiSetBackMix(ps, g_backMix);
      GpiSetColor(ps, CLR_DARKBLUE);
      // The boundary is exclusive: a width of 804 still gives (275, 16), and 805 gives (365, 19).
      // The tests repeat these points, so both places must change together.
      POINTL at = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN) > 804 ? POINTL{365, 19} : POINTL{275, 16};
      GpiCharStringAt(ps, &at, LONG(std::strlen(STAMP)), STAMP);
      WinReleasePS(ps);
      g_drawn = true;
      return nullptr;
    }
    case WM_COMMAND:
      WinDismissDlg(hwnd, 1);
      return nullptr;
  }
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

// Compares channel by channel with a tolerance of 39, which lets in slightly blended glyph edges.
// For DARKBLUE that means red and green up to 39 and blue from 89 to 167, so white or grey never
// counts.
bool near(QRgb c, QRgb want) {
  return std::abs(qRed(c) - qRed(want)) < 40 && std::abs(qGreen(c) - qGreen(want)) < 40 &&
         std::abs(qBlue(c) - qBlue(want)) < 40;
}

// Pels of `want` colour in the stamp's box with baseline start (x, y) from
// the lower-left corner of the dialog.
int countAt(QWidget* w, POINTL at, QRgb want) {
  QImage img = w->grab().toImage();
  QFontMetrics fm(w->font());
  int n = 0;
  // Turns a baseline measured upwards from the bottom edge into image rows counted downwards. With
  // height 200, y = 19, ascent 12 and descent 3, the rows run from 169 up to but not including
  // 184.
  int top = w->height() - at.y - fm.ascent(), bottom = w->height() - at.y + fm.descent();
  for (int y = top; y < bottom; ++y)
    for (int x = at.x; x < at.x + fm.horizontalAdvance(STAMP); ++x)
      if (img.rect().contains(x, y) && near(img.pixel(x, y), want)) ++n;
  return n;
}

constexpr QRgb DARKBLUE = 0xFF000080;
constexpr QRgb YELLOW = 0xFFFFFF00;

// Gives each test a fresh anchor block, message queue and set of globals. Tests pass their checks
// as a callback, because WinDlgBox does not return until the dialog has been dismissed.
class DialogDraw : public ::testing::Test {
 protected:
  void SetUp() override {
    PmBindResources(drawResources, sizeof drawResources / sizeof drawResources[0]);
    hab = WinInitialize(0);
    // A failure here skips the test body but TearDown still runs, which is why both handles start
    // as NULLHANDLE.
    ASSERT_NE(hab, NULLHANDLE);
    hmq = WinCreateMsgQueue(hab, 0);
    g_backMix = BM_LEAVEALONE;
    g_drawn = false;
    g_dialog = NULLHANDLE;
  }
  void TearDown() override {
    // The hook is dropped because its callback may hold references to locals of a test that has
    // ended.
    pmtest::SetModalHook({});
    // Zero removes the override, so the real screen width applies again.
    pmtest::SetScreenWidth(0);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    pmtest::Reset();
  }
  // Opens the drawing dialog, waits for its text, runs `look`, closes it.
  void withDrawnDialog(std::function<void(HWND, QWidget*)> look) {
    // `look` is copied into the hook, but what it captured by reference stays with the test, whose
    // locals outlive the WinDlgBox call below.
    pmtest::SetModalHook([look](HWND dlg) {
      if (dlg != g_dialog) return;
      // UM_DRAW may still be queued when the hook runs, so messages are pumped up to 100 times,
      // stopping as soon as the stamp is drawn.
      for (int i = 0; i < 100 && !g_drawn; ++i) pmtest::Pump();
      ASSERT_TRUE(g_drawn);
      look(dlg, pmtest::Widget(dlg));
      WinDismissDlg(dlg, 1);
    });
    WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, DrawDlgProc, NULLHANDLE, IDD_DRAW, nullptr);
  }
  HAB hab = NULLHANDLE;
  HMQ hmq = NULLHANDLE;
};

TEST_F(DialogDraw, DrawnTextIsKeptOverEveryRepaint) {
  pmtest::SetScreenWidth(1024);
  std::vector<int> counts;
  withDrawnDialog([&](HWND dlg, QWidget* w) {
    const POINTL at{365, 19};
    counts.push_back(countAt(w, at, DARKBLUE));
    // The procedure draws only on UM_DRAW, which is posted once, so pels found after this repaint
    // must come from what the presentation space kept.
    WinInvalidateRect(dlg, nullptr, FALSE);
    QApplication::processEvents();
    counts.push_back(countAt(w, at, DARKBLUE));
    w->hide();  // covered or minimised, then back
    w->show();
    QApplication::processEvents();
    counts.push_back(countAt(w, at, DARKBLUE));
    QPoint pos = w->pos();  // off screen and back
    w->move(-5000, -5000);
    QApplication::processEvents();
    w->move(pos);
    QApplication::processEvents();
    counts.push_back(countAt(w, at, DARKBLUE));
  });
  // Guards the indexing below and shows that all four stages ran.
  ASSERT_EQ(counts.size(), 4u);
  // Without this, four counts of zero would be equal and pass as kept text.
  EXPECT_GT(counts[0], 10);
  for (int c : counts) EXPECT_EQ(c, counts[0]);
}

TEST_F(DialogDraw, TextIsPlacedByTheOverriddenScreenWidth) {
  struct Case {
    LONG screen;
    POINTL drawn, empty;
  };
  // The two widths sit on either side of the procedure's limit. The starting points are 90 pels
  // apart, so a stamp no wider than that keeps out of the other box.
  const Case cases[] = {{804, {275, 16}, {365, 19}}, {805, {365, 19}, {275, 16}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    pmtest::SetScreenWidth(c.screen);
    // SetUp runs once for the whole test, so the second case has to clear the flag itself.
    g_drawn = false;
    // Starting at -1 makes both checks below fail if the callback never ran, since zero is a valid
    // result for the empty place.
    int there = -1, elsewhere = -1;
    LONG reported = 0;
    withDrawnDialog([&](HWND, QWidget* w) {
      reported = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
      there = countAt(w, c.drawn, DARKBLUE);
      elsewhere = countAt(w, c.empty, DARKBLUE);
    });
    EXPECT_EQ(reported, c.screen);
    EXPECT_GT(there, 10);
    EXPECT_EQ(elsewhere, 0);
  }
}

TEST_F(DialogDraw, BackgroundMixLeavesOrPaintsBehindTheText) {
  struct Case {
    LONG mix;
    bool yellow;
  };
  for (const Case& c : {Case{BM_LEAVEALONE, false}, Case{BM_OVERPAINT, true}}) {
    SCOPED_TRACE(c.mix);
    // Any width above 804 puts the stamp at (365, 19), the place counted below.
    pmtest::SetScreenWidth(1024);
    g_backMix = c.mix;
    g_drawn = false;
    int yellow = -1;
    withDrawnDialog([&](HWND, QWidget* w) { yellow = countAt(w, POINTL{365, 19}, YELLOW); });
    // Only the presence of yellow is compared, because the glyphs cover part of the painted box
    // and the exact count depends on the font.
    EXPECT_EQ(yellow > 0, c.yellow);
  }
}

TEST_F(DialogDraw, PresentationSpaceCallsCheckTheirArguments) {
  withDrawnDialog([&](HWND dlg, QWidget*) {
    HPS ps = WinGetPS(dlg);
    ASSERT_NE(ps, NULLHANDLE);
    POINTL at{10, 10};
    EXPECT_EQ(GpiCharStringAt(ps, &at, -1, "x"), GPI_ERROR);
    EXPECT_EQ(GpiCharStringAt(ps, nullptr, 1, "x"), GPI_ERROR);
    EXPECT_EQ(GpiSetColor(ps, 99), FALSE);
    EXPECT_EQ(GpiSetBackMix(ps, 77), FALSE);
    // A valid call still succeeds after the refused ones, so a bad argument does not spoil the
    // presentation space.
    EXPECT_EQ(GpiCharStringAt(ps, &at, 1, "x"), GPI_OK);
    EXPECT_EQ(WinReleasePS(ps), TRUE);
    // Once released, the handle is dead: a second release, a colour change and a drawing call are
    // all refused.
    EXPECT_EQ(WinReleasePS(ps), FALSE);
    EXPECT_EQ(GpiSetColor(ps, CLR_DARKBLUE), FALSE);
    EXPECT_EQ(GpiCharStringAt(ps, &at, 1, "x"), GPI_ERROR);
  });
  EXPECT_EQ(WinGetPS(NULLHANDLE), NULLHANDLE);
}

// Checks one radio button, then passes WM_INITDLG on to DrawDlgProc, which posts UM_DRAW. The
// sample therefore carries the stamp too, and the hook can wait on g_drawn.
MRESULT SampleDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_INITDLG) {
    g_dialog = hwnd;
    WinSendDlgItemMsg(hwnd, 111, BM_SETCHECK, MPFROMSHORT(1), nullptr);
  }
  return DrawDlgProc(hwnd, msg, mp1, mp2);
}

// The template's rectangles, in pels from the dialog's lower-left corner,
// by the application font's dialog units.
struct Pels {
  double w, h;
  // Four horizontal units make one average character width, and eight vertical units one character
  // height. Halves round away from zero: with w = 7, 30 units are 52.5 and become 53 pels.
  LONG x(int du) const { return LONG(std::lround(du * w / 4.0)); }
  LONG y(int du) const { return LONG(std::lround(du * h / 8.0)); }
};

TEST_F(DialogDraw, SampleDialogStandsWhereItsTemplatePutsIt) {
  pmtest::SetScreenWidth(1024);
  QFontMetricsF fm(QApplication::font());
  const Pels u{fm.averageCharWidth(), fm.height()};
  pmtest::SetModalHook([&](HWND dlg) {
    if (dlg != g_dialog) return;
    for (int i = 0; i < 100 && !g_drawn; ++i) pmtest::Pump();
    QWidget* w = pmtest::Widget(dlg);
    // The dialog: its size, and its place from the screen's lower-left corner.
    RECTL r;
    WinQueryWindowRect(dlg, &r);
    EXPECT_EQ(r.xLeft, 0);
    EXPECT_EQ(r.yBottom, 0);
    EXPECT_EQ(r.xRight, u.x(300));
    EXPECT_EQ(r.yTop, u.y(120));
    EXPECT_EQ(w->x(), u.x(30));
    // Qt measures down from the top, so the distance below the dialog is the screen height less
    // its bottom edge. On a screen 800 high with h = 16, y(40) is 80 and that edge lies at 720.
    EXPECT_EQ(QApplication::primaryScreen()->geometry().height() - (w->y() + w->height()), u.y(40));
    // Buttons stand exactly on their rectangles; fields and labels contain
    // theirs (a field's border lies outside, a short label grows).
    for (const DLGITEMDEF& it : sampleItems) {
      SCOPED_TRACE(it.id);
      QWidget* c = pmtest::Widget(WinWindowFromID(dlg, it.id));
      ASSERT_NE(c, nullptr);
      // Width and height are differences of rounded edges, not rounded sizes. With w = 7, item 120
      // runs from 11 to 124, which is 113 pels, whereas rounding its 65 units alone would give
      // 114.
      QRect want(u.x(it.x), w->height() - u.y(it.y + it.cy), u.x(it.x + it.cx) - u.x(it.x),
                 u.y(it.y + it.cy) - u.y(it.y));
      if (std::strcmp(it.cls, WC_BUTTON) == 0) EXPECT_EQ(c->geometry(), want);
      else EXPECT_TRUE(c->geometry().contains(want)) << c->geometry().x() << "," << c->geometry().y();
    }
    // The picture is written beside the test executable, whatever the working directory is.
    std::string png = QCoreApplication::applicationDirPath().toStdString() + "/dialog_sample.png";
    EXPECT_TRUE(pmtest::SaveWindowPng(dlg, png));
    WinDismissDlg(dlg, 1);
  });
  // The expected 1 is the value the hook hands to WinDismissDlg.
  EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, SampleDlgProc, NULLHANDLE, IDD_SAMPLE, nullptr), 1u);
}

}  // namespace
