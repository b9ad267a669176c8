// Where the dialogs' drawn texts go. Their points are stated in pels for
// the system font of the screen class they were laid out on: two pels per
// dialog unit on a screen wider than 804 pels, one and a half on a smaller
// one. The templates' own labels are placed in dialog units and so follow
// the font; mapping the stated points through dialog units keeps each drawn
// text where it stood beside its label, whatever the font and scale.
#include "dialogs/dialogs.h"

constexpr LONG WIDE_SCREEN_MIN = 805;

bool DrawOnWideScreen() { return WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN) >= WIDE_SCREEN_MIN; }

// Pels of the reference font to the nearest dialog unit: halves on a wide
// screen, two thirds on a small one.
static LONG ReferenceToUnits(LONG pels, bool wide) {
  const LONG num = wide ? pels : 2 * pels, den = wide ? 2 : 3;
  return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
}

POINTL DrawnTextPoint(HWND dlg, POINTL reference, bool wide) {
  POINTL at{ReferenceToUnits(reference.x, wide), ReferenceToUnits(reference.y, wide)};
  if (!WinMapDlgPoints(dlg, &at, 1, TRUE)) return reference;
  return at;
}
