// The monitor's command line. The answers come before the window system is
// touched, so --help and --version work over ssh and in scripts, and never
// open a dialog or write a settings file.
#include "shell/options.h"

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

namespace {

enum MonitorOptionId { M_HELP, M_VERSION, M_SETTINGS };

constexpr CliOption MONITOR_OPTIONS[] = {
    {"-h", CLI_NO_VALUE, M_HELP},
    {"--help", CLI_NO_VALUE, M_HELP},
    {"--version", CLI_NO_VALUE, M_VERSION},
    {"--settings", CLI_NO_VALUE, M_SETTINGS},
};

}  // namespace

// One option at most makes sense at a time, but repeating --settings is
// harmless, so the words are read in turn and the first answer wins. The
// monitor takes no words.
int ReadMonitorOptions(int argc, const char* const argv[], FILE* out, FILE* err) {
  CliReader reader;
  CliStart(&reader, argc, argv, MONITOR_OPTIONS);
  char why[200];
  for (int id; (id = CliNextOption(&reader, why, sizeof why)) != CLI_END;) {
    switch (id) {
      case M_HELP:
        fputs(USAGE, out);
        return 0;
      case M_VERSION:
        WriteVersion(out, "kestrix2");
        return 0;
      case M_SETTINGS:
        settingsFirst = 1;
        break;
      default:  // CLI_BAD
        return ReportBadUsage(err, "kestrix2", "%s", why);
    }
  }
  return OPTIONS_RUN;
}
