/*
 * Stands between the dialogs and the window layer: each wrapper updates shared bookkeeping and
 * passes the call on to the real function. Getting a space opens an entry keyed by its handle, the
 * colour and mix calls update it, and drawing a string copies it into the log. Releasing the space
 * flags the window's logged strings and drops the entry.
 */
#include "tests/dialogs/gpi_trace.h"

#include <map>

namespace gpitrace {
struct SpaceState { HWND hwnd; LONG color = CLR_BLACK, backColor = CLR_BACKGROUND, backMix = BM_LEAVEALONE; };
std::map<HPS, SpaceState> spaces;
std::vector<DrawnString> drawn;
LONG reportedHeight = 0;
const std::vector<DrawnString>& Drawn() { return drawn; }
void SetReportedHeight(LONG height) { reportedHeight = height; }
// Open spaces and the reported height survive this; the height goes back to real only through
// SetReportedHeight(0).
void Clear() { drawn.clear(); }
}  // namespace gpitrace

using gpitrace::drawn;
using gpitrace::spaces;
using gpitrace::SpaceState;

// The linker's --wrap names for the C++ symbols of the calls.
extern "C" {
// Each suffix is the mangled signature (j unsigned int, i int), so changing a parameter type means
// renaming both the __real_ and __wrap_ functions.
HPS __real__Z8WinGetPSj(HWND);
BOOL __real__Z12WinReleasePSj(HPS);
BOOL __real__Z11GpiSetColorji(HPS, LONG);
BOOL __real__Z15GpiSetBackColorji(HPS, LONG);
BOOL __real__Z13GpiSetBackMixji(HPS, LONG);
LONG __real__Z15GpiCharStringAtjPK6POINTLiPKc(HPS, const POINTL*, LONG, const char*);
BOOL __real__Z18WinQueryWindowRectjP5RECTL(HWND, RECTL*);

BOOL __wrap__Z18WinQueryWindowRectjP5RECTL(HWND hwnd, RECTL* rect) {
  BOOL ok = __real__Z18WinQueryWindowRectjP5RECTL(hwnd, rect);
  // Only the top edge moves: yBottom 0 with height 300 gives yTop 300.
  if (ok && gpitrace::reportedHeight > 0) rect->yTop = rect->yBottom + gpitrace::reportedHeight;
  return ok;
}

HPS __wrap__Z8WinGetPSj(HWND hwnd) {
  HPS ps = __real__Z8WinGetPSj(hwnd);
  // Assigning a whole new entry resets the attributes to their defaults when a handle is reused.
  spaces[ps] = {hwnd};
  return ps;
}
BOOL __wrap__Z12WinReleasePSj(HPS ps) {
  // Must precede the erase, which loses the space's window.
  for (auto& d : drawn)
    if (spaces.count(ps) && d.hwnd == spaces[ps].hwnd) d.released = true;
  spaces.erase(ps);
  return __real__Z12WinReleasePSj(ps);
}
BOOL __wrap__Z11GpiSetColorji(HPS ps, LONG c) {
  spaces[ps].color = c;
  return __real__Z11GpiSetColorji(ps, c);
}
BOOL __wrap__Z15GpiSetBackColorji(HPS ps, LONG c) {
  spaces[ps].backColor = c;
  return __real__Z15GpiSetBackColorji(ps, c);
}
BOOL __wrap__Z13GpiSetBackMixji(HPS ps, LONG m) {
  spaces[ps].backMix = m;
  return __real__Z13GpiSetBackMixji(ps, m);
}
LONG __wrap__Z15GpiCharStringAtjPK6POINTLiPKc(HPS ps, const POINTL* at, LONG n, const char* t) {
  const SpaceState& s = spaces[ps];
  // A negative length is logged as empty text but passed on unchanged.
  drawn.push_back({s.hwnd, *at, std::string(t, static_cast<size_t>(n < 0 ? 0 : n)), s.color,
                   s.backColor, s.backMix, false});
  return __real__Z15GpiCharStringAtjPK6POINTLiPKc(ps, at, n, t);
}
}
