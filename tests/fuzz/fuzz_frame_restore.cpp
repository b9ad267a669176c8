// The stored frame as start-up restores it: any settings image loaded by
// LoadSettings, then its rectangle fitted to a work area. Input: the
// settings file (its first 698 bytes are the block; a shorter one leaves
// the rest of the block as it was) and, behind 698 bytes, eight bytes of
// work area (left, bottom, width, height as signed and unsigned 16-bit
// values; a screen of 1024 x 768 without them).
//
// Properties: no overflow anywhere (the sanitizers watch); the fitted
// frame is at least 50 x 20 and at most the area; it lies wholly on an
// area that can hold it, its top edge on the area otherwise; a frame that
// already lay on the area is kept as it was; fitting again changes nothing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "fuzz_check.h"
#include "settings/settings.h"
#include "shell/placement.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(chdir(FuzzScratchDir()) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > size_t(SETTINGS_FILE_SIZE) + 8) return -1;
  std::memset(&settings, 0, sizeof settings);
  WriteFuzzFile(SETTINGS_FILE_NAME, data, size);
  FUZZ_CHECK(LoadSettings());

  RECTL work{0, 0, 1024, 768};
  if (size >= size_t(SETTINGS_FILE_SIZE) + 8) {
    const uint8_t* w = data + SETTINGS_FILE_SIZE;
    work.xLeft = int16_t(w[0] | w[1] << 8);
    work.yBottom = int16_t(w[2] | w[3] << 8);
    work.xRight = work.xLeft + LONG(uint16_t(w[4] | w[5] << 8));
    work.yTop = work.yBottom + LONG(uint16_t(w[6] | w[7] << 8));
  }
  const WindowPosRecord& pos = settings.windowPos;
  const FramePlace p = FitFrameToWorkArea(pos.x, pos.y, pos.cx, pos.cy, work);
  const int64_t width = work.xRight - work.xLeft, height = work.yTop - work.yBottom;

  FUZZ_CHECK(p.cx >= MIN_FRAME_CX && p.cy >= MIN_FRAME_CY);
  FUZZ_CHECK(p.cx <= std::max<int64_t>(width, MIN_FRAME_CX));
  FUZZ_CHECK(p.cy <= std::max<int64_t>(height, MIN_FRAME_CY));
  if (width >= MIN_FRAME_CX) {
    FUZZ_CHECK(p.x >= work.xLeft && int64_t(p.x) + p.cx <= work.xRight);
  } else {
    FUZZ_CHECK(p.x == work.xLeft);
  }
  // The top edge, where the title bar is, always lies on the area.
  FUZZ_CHECK(int64_t(p.y) + p.cy == std::clamp<int64_t>(int64_t(p.y) + p.cy, work.yBottom, work.yTop));
  if (height >= MIN_FRAME_CY) FUZZ_CHECK(p.y >= work.yBottom);

  const bool fitted = pos.cx >= MIN_FRAME_CX && pos.cy >= MIN_FRAME_CY && pos.cx <= width &&
                      pos.cy <= height && pos.x >= work.xLeft && pos.y >= work.yBottom &&
                      int64_t(pos.x) + pos.cx <= work.xRight && int64_t(pos.y) + pos.cy <= work.yTop;
  if (fitted) FUZZ_CHECK(p.x == pos.x && p.y == pos.y && p.cx == pos.cx && p.cy == pos.cy);
  const FramePlace again = FitFrameToWorkArea(p.x, p.y, p.cx, p.cy, work);
  FUZZ_CHECK(again.x == p.x && again.y == p.y && again.cx == p.cx && again.cy == p.cy);
  return 0;
}
