// The monitor's command line. The answers come before the window system is
// touched, so --help and --version work over ssh and in scripts, and never
// open a dialog or write a settings file.
#include "shell/options.h"

#include <cstring>

#include "core/cli.h"
#include "stamp/build_stamp.h"

int16_t settingsFirst = 0;

static const char USAGE[] =
    "Usage: kestrix2 [--settings]\n"
    "       kestrix2 --help | --version\n"
    "Node status monitor for a multi-node bulletin-board host. Shows one line per\n"
    "node of the usernet file named in kestrix2.ini in the current directory; a\n"
    "first run (no kestrix2.ini yet) asks for that file in the settings dialog.\n"
    "\n"
    "  --settings     open the settings dialog first, with the stored values filled\n"
    "                 in, then start as usual with what it holds after OK or Cancel\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version, build stamp and licence and exit\n"
    "\n"
    "Exit status: 0 after Quit, closing the window, SIGTERM, SIGHUP or SIGINT;\n"
    "1 when no display can be opened, the main window cannot be made, or after a\n"
    "critical error; 2 bad command line.\n";

const char NO_DISPLAY_TEXT[] =
    "kestrix2: no display could be opened: DISPLAY (X11) or WAYLAND_DISPLAY (Wayland) "
    "must name a running display server\n";

// One option at most makes sense at a time, but repeating --settings is
// harmless, so the words are read in turn and the first answer wins. "--"
// ends the options; the monitor takes no other words.
int ReadMonitorOptions(int argc, const char* const argv[], FILE* out, FILE* err) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!optionsEnded && arg[0] == '-') {
      if (strcmp(arg, "--") == 0) {
        optionsEnded = true;
        continue;
      }
      if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
        fputs(USAGE, out);
        return 0;
      }
      if (strcmp(arg, "--version") == 0) {
        WriteVersion(out, "kestrix2");
        return 0;
      }
      if (strcmp(arg, "--settings") == 0) {
        settingsFirst = 1;
        continue;
      }
      return ReportBadUsage(err, "kestrix2", "unknown option %s", arg);
    }
    return ReportBadUsage(err, "kestrix2", "unexpected argument %s", arg);
  }
  return OPTIONS_RUN;
}
