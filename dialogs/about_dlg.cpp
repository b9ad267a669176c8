// The About box: the product line and revision label are static controls;
// the build stamp and the revision number are drawn once after opening.
#include <cstring>

#include "dialogs/dialogs.h"
#include "resources/resources.h"

static const char REVISION_TEXT[] = "v1.12";

// Draws the two texts straight into the dialog window, relative to its
// vertical middle so they sit between the static labels whatever the
// dialog's height in pels; the stated points and offsets go through the
// dialog's units so that the texts keep their places under the labels at
// any font size. They are not part of the painting: a later repaint leaves
// them out, as the box has always done.
static void DrawAboutTexts(HWND hwnd) {
  RECTL rect;
  WinQueryWindowRect(hwnd, &rect);
  LONG half = rect.yTop / 2;
  const bool wide = DrawOnWideScreen();

  HPS ps = WinGetPS(hwnd);
  GpiSetBackColor(ps, CLR_BACKGROUND);
  GpiSetBackMix(ps, BM_LEAVEALONE);
  GpiSetColor(ps, CLR_DARKBLUE);
  POINTL stampAt = DrawnTextPoint(hwnd, wide ? POINTL{120, -39} : POINTL{75, -32}, wide);
  stampAt.y += half;
  GpiCharStringAt(ps, &stampAt, static_cast<LONG>(std::strlen(BUILD_STAMP)), BUILD_STAMP);
  GpiSetColor(ps, CLR_DARKGREEN);
  POINTL revisionAt = DrawnTextPoint(hwnd, wide ? POINTL{230, 18} : POINTL{169, 12}, wide);
  revisionAt.y += half;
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
