// The About box: the product line and revision label are static controls;
// the build stamp and the revision number are drawn once after opening.
#include <cstring>

#include "dialogs/dialogs.h"
#include "resources/resources.h"

static const char REVISION_TEXT[] = "v1.12";

// Screens wider than 804 pels get the larger layout.
constexpr LONG WIDE_SCREEN_MIN = 805;

// Draws the two texts straight into the dialog window, relative to its
// vertical middle so they sit between the static labels whatever the
// dialog's height in pels. They are not part of the painting: a later
// repaint leaves them out, as the box has always done.
static void DrawAboutTexts(HWND hwnd) {
  RECTL rect;
  WinQueryWindowRect(hwnd, &rect);
  LONG half = rect.yTop / 2;
  bool wide = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN) >= WIDE_SCREEN_MIN;

  HPS ps = WinGetPS(hwnd);
  GpiSetBackColor(ps, CLR_BACKGROUND);
  GpiSetBackMix(ps, BM_LEAVEALONE);
  GpiSetColor(ps, CLR_DARKBLUE);
  POINTL stampAt = wide ? POINTL{120, half - 39} : POINTL{75, half - 32};
  GpiCharStringAt(ps, &stampAt, static_cast<LONG>(std::strlen(BUILD_STAMP)), BUILD_STAMP);
  GpiSetColor(ps, CLR_DARKGREEN);
  POINTL revisionAt = wide ? POINTL{230, half + 18} : POINTL{169, half + 12};
  GpiCharStringAt(ps, &revisionAt, static_cast<LONG>(sizeof REVISION_TEXT - 1), REVISION_TEXT);
  WinReleasePS(ps);
}

MRESULT AboutDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_INITDLG:
      WinPostMsg(hwnd, UM_DRAWTEXT, nullptr, nullptr);
      return WinDefDlgProc(hwnd, msg, mp1, mp2);
    case UM_DRAWTEXT:
      DrawAboutTexts(hwnd);
      return WinDefDlgProc(hwnd, msg, mp1, mp2);
    case WM_COMMAND:
      // The box's own button carries ID_ABOUTOK; DID_OK means nothing here.
      return DialogCommand(hwnd, mp1, ID_ABOUTOK, nullptr);
  }
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}
