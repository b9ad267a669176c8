// Where a stored frame may reopen: on the screen, reachable by its title
// bar, whatever the settings file holds. Pure arithmetic, no window calls,
// so that it can be tested and fuzzed on its own.
#pragma once

#include <cstdint>

#include "pm/pm.h"
#include "settings/settings.h"

// The smallest frame a stored position may ask for.
constexpr int32_t MIN_FRAME_CX = 50;
constexpr int32_t MIN_FRAME_CY = 20;

struct FramePlace { LONG x, y, cx, cy; };

// True for the all-zero rectangle a settings file holds when the frame was
// never recorded (the program ended by logout, a signal or a lost display
// before its first Quit).
bool StoredFrameNeverPlaced(const WindowPosRecord& pos);

// Fits a frame rectangle to `work` (screen coordinates, y upwards): the size
// at least 50 x 20 and at most the work area's, then moved the least
// distance that puts the whole frame, and so its title bar, on it. Takes
// any values and computes in 64 bits.
FramePlace FitFrameToWorkArea(int64_t x, int64_t y, int64_t cx, int64_t cy, const RECTL& work);
