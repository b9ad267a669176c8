// The stored frame's place, kept on the screen it reopens on.
#include "shell/placement.h"

#include <algorithm>
#include <limits>

namespace {

LONG Saturate(int64_t v) {
  return static_cast<LONG>(std::clamp<int64_t>(v, std::numeric_limits<LONG>::min(),
                                               std::numeric_limits<LONG>::max()));
}

}  // namespace

bool StoredFrameNeverPlaced(const WindowPosRecord& pos) {
  return pos.x == 0 && pos.y == 0 && pos.cx == 0 && pos.cy == 0;
}

// A stored place comes from another session: another screen, another
// scale factor, or a file edited by hand. The frame is never shrunk below
// what can be grabbed, never made larger than the work area (a huge stored
// size would otherwise cost gigabytes of window buffers), and moved only as
// far as needed. With a work area smaller than the floor the floor wins and
// the frame keeps its top-left corner on the area, where the title bar is.
FramePlace FitFrameToWorkArea(int64_t x, int64_t y, int64_t cx, int64_t cy, const RECTL& work) {
  const int64_t left = work.xLeft, bottom = work.yBottom;
  const int64_t right = std::max<int64_t>(work.xRight, left);
  const int64_t top = std::max<int64_t>(work.yTop, bottom);
  cx = std::clamp<int64_t>(cx, MIN_FRAME_CX, std::max<int64_t>(right - left, MIN_FRAME_CX));
  cy = std::clamp<int64_t>(cy, MIN_FRAME_CY, std::max<int64_t>(top - bottom, MIN_FRAME_CY));
  x = std::max(std::min(x, right - cx), left);
  y = std::min(std::max(y, bottom), top - cy);
  return FramePlace{Saturate(x), Saturate(y), Saturate(cx), Saturate(cy)};
}
