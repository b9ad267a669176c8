// The About box: the texts it draws once after opening, where and in which
// colour by the screen's width, and what ends it.
#include <QTest>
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
    Open([&](HWND dlg) {
      pmtest::Pump();
      const LONG half = HeightOf(dlg) / 2;
      ASSERT_EQ(gpitrace::Drawn().size(), 2u);
      const gpitrace::DrawnString& stamp = gpitrace::Drawn()[0];
      const gpitrace::DrawnString& rev = gpitrace::Drawn()[1];
      EXPECT_EQ(stamp.hwnd, dlg);
      EXPECT_EQ(stamp.text, BUILD_STAMP);
      EXPECT_EQ(stamp.at.x, c.stampX);
      EXPECT_EQ(stamp.at.y, half + c.stampDy);
      EXPECT_EQ(stamp.color, CLR_DARKBLUE);
      EXPECT_EQ(stamp.backColor, CLR_BACKGROUND);
      EXPECT_EQ(stamp.backMix, BM_LEAVEALONE);
      EXPECT_EQ(rev.text, "v1.12");
      EXPECT_EQ(rev.at.x, c.revX);
      EXPECT_EQ(rev.at.y, half + c.revDy);
      EXPECT_EQ(rev.color, CLR_DARKGREEN);
      EXPECT_EQ(rev.backMix, BM_LEAVEALONE);
      EXPECT_TRUE(rev.released);
      Click(dlg, ID_ABOUTOK);
    });
  }
}

// The points hang off half the dialog's height in pels, remainder dropped.
TEST_F(AboutBox, OddHeightDropsTheRemainder) {
  struct Case { LONG height, screen, stampY, revY; };
  const Case cases[] = {{251, 1024, 125 - 39, 125 + 18}, {251, 804, 125 - 32, 125 + 12},
                        {250, 1024, 125 - 39, 125 + 18}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + " on " + std::to_string(c.screen));
    pmtest::SetScreenWidth(c.screen);
    gpitrace::SetReportedHeight(c.height);
    Open([&](HWND dlg) {
      pmtest::Pump();
      ASSERT_EQ(gpitrace::Drawn().size(), 2u);
      EXPECT_EQ(gpitrace::Drawn()[0].at.y, c.stampY);
      EXPECT_EQ(gpitrace::Drawn()[1].at.y, c.revY);
      Key(Qt::Key_Escape);
    });
    gpitrace::SetReportedHeight(0);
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
