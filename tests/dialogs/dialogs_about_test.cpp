// The About box: the texts it draws once after opening, where and in which
// colour by the screen's width, and what ends it.
#include <QFontMetrics>
#include <QTest>
#include <QWidget>
#include <cstring>

#include "dialogs/dialogs.h"
#include "resources/resources.h"
#include "tests/dialogs/dlg_fixture.h"
#include "tests/dialogs/gpi_trace.h"

using namespace dlgtest;

namespace {

class AboutBox : public DialogTest {
 protected:
  ULONG Open(const std::function<void(HWND)>& drive) { return Open(DialogSteps{drive}); }
  ULONG Open(const DialogSteps& steps) {
    gpitrace::Clear();
    return RunDialog(AboutDlgProc, IDD_ABOUT, HWND_DESKTOP, steps);
  }
};

LONG HeightOf(HWND dlg) {
  RECTL r;
  WinQueryWindowRect(dlg, &r);
  return r.yTop;
}

TEST_F(AboutBox, DrawsStampAndRevisionByScreenWidth) {
  struct Case { LONG screen; LONG stampX, stampDy, revX, revDy; };
  const Case cases[] = {
      {804, 75, -32, 169, 12}, {805, 120, -39, 230, 18},
      {640, 75, -32, 169, 12}, {1280, 120, -39, 230, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    pmtest::SetScreenWidth(c.screen);
    // The stated points are pels of the reference font; through the
    // dialog's units the texts keep their places at any font size.
    ForFontScales({1.0, 2.0}, [&](double) {
    Open([&](HWND dlg) {
      pmtest::Pump();
      const LONG half = HeightOf(dlg) / 2;
      ASSERT_EQ(gpitrace::Drawn().size(), 2u);
      const gpitrace::DrawnString& stamp = gpitrace::Drawn()[0];
      const gpitrace::DrawnString& rev = gpitrace::Drawn()[1];
      EXPECT_EQ(stamp.hwnd, dlg);
      EXPECT_EQ(stamp.text, BUILD_STAMP);
      ExpectDrawnAt(dlg, 250, 126, {c.stampX, c.stampDy}, c.screen > 804, stamp.at, half);
      EXPECT_EQ(stamp.color, CLR_DARKBLUE);
      EXPECT_EQ(stamp.backColor, CLR_BACKGROUND);
      EXPECT_EQ(stamp.backMix, BM_LEAVEALONE);
      EXPECT_EQ(rev.text, "v1.12");
      ExpectDrawnAt(dlg, 250, 126, {c.revX, c.revDy}, c.screen > 804, rev.at, half);
      EXPECT_EQ(rev.color, CLR_DARKGREEN);
      EXPECT_EQ(rev.backMix, BM_LEAVEALONE);
      EXPECT_TRUE(rev.released);
      Click(dlg, ID_ABOUTOK);
    });
    });
  }
}

// What the operator sees: "v1.12" stands under "Current Revision:", within
// its width, and the stamp lies between that label and the OK button, at
// the normal font and at twice its size.
TEST_F(AboutBox, TextsStayUnderTheirLabel) {
  ForFontScales({1.0, 2.0}, [&](double) {
    for (LONG screen : {804, 1280}) {
      SCOPED_TRACE(screen);
      pmtest::SetScreenWidth(screen);
      Open([&](HWND dlg) {
        pmtest::Pump();
        ASSERT_EQ(gpitrace::Drawn().size(), 2u);
        const POINTL stamp = gpitrace::Drawn()[0].at, rev = gpitrace::Drawn()[1].at;
        const int h = pmtest::Widget(dlg)->height();
        const QRect label = Control(dlg, 107)->geometry(), ok = Control(dlg, ID_ABOUTOK)->geometry();
        const QFontMetrics fm(pmtest::Widget(dlg)->font());
        const int revWidth = fm.horizontalAdvance("v1.12");
        EXPECT_GE(rev.x, label.left());
        EXPECT_LE(rev.x + revWidth, label.right() + 1);
        EXPECT_LT(rev.y, h - (label.bottom() + 1)) << "the revision is not under its label";
        EXPECT_GT(rev.y + fm.height() * 3, h - (label.bottom() + 1)) << "the revision is far below its label";
        EXPECT_LT(stamp.y, rev.y);
        EXPECT_GT(stamp.y - fm.descent(), h - ok.top()) << "the stamp runs into the OK button";
        Click(dlg, ID_ABOUTOK);
      });
    }
  });
}

// The points hang off half the dialog's height in pels, remainder dropped:
// heights 250 and 251 give the same points, 252 one pel higher.
TEST_F(AboutBox, OddHeightDropsTheRemainder) {
  for (LONG screen : {1024, 804}) {
    SCOPED_TRACE(screen);
    pmtest::SetScreenWidth(screen);
    std::vector<std::pair<LONG, LONG>> ys;
    for (LONG height : {250, 251, 252}) {
      gpitrace::SetReportedHeight(height);
      Open([&](HWND dlg) {
        pmtest::Pump();
        ASSERT_EQ(gpitrace::Drawn().size(), 2u);
        ys.emplace_back(gpitrace::Drawn()[0].at.y, gpitrace::Drawn()[1].at.y);
        Key(Qt::Key_Escape);
      });
      gpitrace::SetReportedHeight(0);
    }
    ASSERT_EQ(ys.size(), 3u);
    EXPECT_EQ(ys[1], ys[0]);
    EXPECT_EQ(ys[2], std::make_pair(ys[0].first + 1, ys[0].second + 1));
  }
}

TEST_F(AboutBox, EveryOpeningDrawsTheSameStampOnce) {
  std::string first;
  for (int i = 0; i < 3; ++i) {
    Open([&](HWND dlg) {
      pmtest::Pump();
      pmtest::Pump();
      ASSERT_EQ(gpitrace::Drawn().size(), 2u);
      if (i == 0) first = gpitrace::Drawn()[0].text;
      EXPECT_EQ(gpitrace::Drawn()[0].text, first);
      Click(dlg, ID_ABOUTOK);
    });
  }
  EXPECT_EQ(first, BUILD_STAMP);
}

TEST_F(AboutBox, OkEscapeAndCloseEndIt) {
  struct Way { const char* name; std::function<void(HWND)> end; };
  const Way ways[] = {
      {"OK button", [](HWND dlg) { Click(dlg, ID_ABOUTOK); }},
      {"Enter", [](HWND) { Key(Qt::Key_Return); }},
      {"Escape", [](HWND) { Key(Qt::Key_Escape); }},
      {"Close", [](HWND dlg) { CloseWindow(dlg); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    EXPECT_EQ(Open(way.end), 1u);
    EXPECT_EQ(pmtest::ActiveModal(), NULLHANDLE);
  }
}

// DID_OK is not the box's own OK button: like any other command it leaves
// the box open (each command is one step, so the box must still be shown
// and its loop running before the next).
TEST_F(AboutBox, OtherCommandsKeepItOpen) {
  DialogSteps steps;
  for (USHORT cmd : {USHORT(DID_OK), USHORT(999), USHORT(IDM_ABOUT)})
    steps.push_back([cmd](HWND dlg) {
      WinSendMsg(dlg, WM_COMMAND, MPFROMSHORT(static_cast<SHORT>(cmd)), nullptr);
      pmtest::Pump();
    });
  steps.push_back([](HWND dlg) { Click(dlg, ID_ABOUTOK); });
  EXPECT_EQ(Open(steps), 1u);
}

}  // namespace
