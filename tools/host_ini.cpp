// Points the monitor at the simulated board: its settings file written by
// the monitor's own settings code, so the layout lives in one place.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings/settings.h"
#include "tools/host.h"

// Where the monitor's frame comes up when the ini is new: wide enough for
// the long lines, tall enough for twenty nodes, clear of the screen's edges.
// The window system counts y from the bottom of the screen.
constexpr int32_t DEMO_FRAME_X = 40, DEMO_FRAME_Y = 120;
constexpr int32_t DEMO_FRAME_CX = 1040, DEMO_FRAME_CY = 400;

static int IniFail(const char* what, const char* name, int err) {
  snprintf(hostErrorText, sizeof hostErrorText, "%s %.400s: %s", what, name, strerror(err));
  return 1;
}

// The settings code works on "kestrix2.ini" in the current directory, so
// this steps into DIR for the load and the save and back out again.
int HostWriteIni(const char* dir, const char* usernetPath, int intervalMs, const int32_t* frame) {
  char absolute[PATH_MAX];
  if (realpath(usernetPath, absolute) == nullptr) return IniFail("cannot resolve", usernetPath, errno);
  if (strlen(absolute) >= size_t(SETTINGS_PATH_LEN)) {
    snprintf(hostErrorText, sizeof hostErrorText,
             "the path %.300s... (%zu characters) is longer than the %d Kestrix/2 can keep", absolute, strlen(absolute),
             SETTINGS_PATH_LEN - 1);
    return 1;
  }
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return IniFail("cannot open", "the current directory", errno);
  if (chdir(dir) != 0) {
    int err = errno;
    close(here);
    return IniFail("cannot enter", dir, err);
  }

  // An ini that is there already keeps what the operator made of it: its
  // update interval, window position, priority and reserved bytes, unless
  // an option names a new interval or frame. A new one gets the monitor's
  // own first-run priority and the demo's brisk interval.
  memset(&settings, 0, sizeof settings);
  bool loaded = LoadSettings();
  if (frame != nullptr) {
    settings.windowPos = WindowPosRecord{};
    settings.windowPos.x = frame[0];
    settings.windowPos.y = frame[1];
    settings.windowPos.cx = frame[2];
    settings.windowPos.cy = frame[3];
  } else if (!loaded || settings.windowPos.cx <= 0 || settings.windowPos.cy <= 0) {
    settings.windowPos = WindowPosRecord{};
    settings.windowPos.x = DEMO_FRAME_X;
    settings.windowPos.y = DEMO_FRAME_Y;
    settings.windowPos.cx = DEMO_FRAME_CX;
    settings.windowPos.cy = DEMO_FRAME_CY;
  }
  if (!loaded) {
    settings.priorityDelta = SETTINGS_DEFAULT_PRIORITY;
    settings.updateInterval = HOST_DEFAULT_INI_INTERVAL;
  }
  if (intervalMs > 0) settings.updateInterval = intervalMs;
  SetSettingsUsernetPath(absolute);  // fits: measured above
  bool saved = SaveSettings();
  int err = errno;

  int back = fchdir(here);
  close(here);
  if (!saved) {
    char name[PATH_MAX + 16];
    snprintf(name, sizeof name, "%s/%s", dir, SETTINGS_FILE_NAME);
    return IniFail("cannot write", name, err ? err : EIO);
  }
  if (back != 0) return IniFail("cannot return to", "the previous directory", errno);
  return 0;
}
