// What the dialogs draw with GPI calls, as the tests see it. The test
// executables are linked with the drawing calls wrapped (see
// CMakeLists.txt), so every string a dialog draws is recorded with its
// window, point and attributes before the window layer draws it.
#pragma once

#include <string>
#include <vector>

#include "pm/pm.h"

namespace gpitrace {

struct DrawnString {
  HWND hwnd;      // the window of the presentation space
  POINTL at;
  std::string text;
  LONG color, backColor, backMix;  // the space's attributes at that moment
  bool released;  // the space was released afterwards
};

const std::vector<DrawnString>& Drawn();
void Clear();

// Makes WinQueryWindowRect report a height of `height` pels for every
// window while set (0: the real rectangles again), so a test can give a
// dialog a height its font would never produce.
void SetReportedHeight(LONG height);

}  // namespace gpitrace
