// kestrix2-term: start-up and shutdown. Reads kestrix2.ini (never writes
// it), takes the command line's overrides for this run, opens the usernet
// file and runs the node list until q, F3, Alt+X or a signal. Every way out
// gives the terminal back as it was.
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cli.h"
#include "alerts/alert_config.h"
#include "core/errors.h"
#include "core/poller.h"
#include "core/record.h"
#include "core/usernet.h"
#include "stamp/build_stamp.h"
#include "settings/settings.h"
#include "term/term.h"

namespace {

// The texts shown in boxes before a critical stop, kept so they can be
// written out once the terminal is restored: over ssh the last screen is
// gone when the program ends, and the sysop still needs to know why.
constexpr int KEPT_MESSAGES = 3;
char keptMessages[KEPT_MESSAGES][256];
int keptCount = 0;

void KeepMessage(const char* text) {
  if (keptCount == KEPT_MESSAGES) {
    std::memmove(keptMessages[0], keptMessages[1], sizeof keptMessages[0] * (KEPT_MESSAGES - 1));
    --keptCount;
  }
  std::snprintf(keptMessages[keptCount++], sizeof keptMessages[0], "%s", text);
}

void WriteMessage(const char* text) { WriteMessageLine("kestrix2-term", text); }

// Every message of the program: a box on the terminal while it is up,
// standard error before and after.
void TermReport(const char* text) {
  if (!ScreenActive()) {
    WriteMessage(text);
    return;
  }
  KeepMessage(text);
  ShowMessageBox(text);
}

void TermTeardown() {
  ScreenEnd();
  for (int i = 0; i < keptCount; ++i) WriteMessage(keptMessages[i]);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardStreams();
  std::setlocale(LC_ALL, "");
  termUtf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

  TermOptions opts;
  char why[200];
  switch (ParseTermOptions(argc, argv, &opts, why, sizeof why)) {
    case TERM_HELP:
      std::fputs(TERM_USAGE, stdout);
      return 0;
    case TERM_VERSION:
      WriteVersion(stdout, "kestrix2-term");
      return 0;
    case TERM_BAD_OPTION:
      return ReportBadUsage(stderr, "kestrix2-term", "%s", why);
    default:
      break;
  }
  std::snprintf(termTitle, 32, "Kestrix/2 v%s", PROGRAM_VERSION);
  const char* noColor = std::getenv("NO_COLOR");
  termColors = !opts.noColor && !(noColor && *noColor);
  termClock = !opts.noClock;

  // The settings are only read: the terminal monitor has no settings
  // dialog, and the window program keeps kestrix2.ini as it left it.
  bool loaded = LoadSettings();
  if (!TakeUsernetPath("kestrix2-term", opts.file, loaded)) return 1;
  termIntervalMs = opts.intervalMs ? opts.intervalMs : loaded ? settings.updateInterval : SETTINGS_DEFAULT_INTERVAL;
  if (termIntervalMs < 100) termIntervalMs = 100;
  SettingsUsernetPath(termUsernetPath);

  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::fputs("kestrix2-term: needs a terminal on standard input and output\n", stderr);
    return 1;
  }

  char alertReport[ALERT_REPORT_LINES * 300 + 64];
  const int alertProblems = LoadTermAlerts(alertReport, sizeof alertReport);

  // A lock wait gives up at once when a signal asks us to end.
  recordWaitAbandoned = [] { return TermEnding(); };
  SetWaitPump(TermWaitPump);
  // A terminal that cannot place the cursor gets lines: curses would
  // either refuse to start or draw a screen nobody can read there.
  const bool lineMode = opts.lineMode || !TerminalAddressesCursor();
  if (lineMode) {
    SetReportSink(LinesReport);
    SetLineSink(LinesSay);
    CatchTermSignals();
  } else {
    SetReportSink(TermReport);
    SetFatalTeardown(TermTeardown);
    SetBusySink(TermBusy);
    ScreenStart();
  }
  if (OpenUsernetFile(termUsernetPath) != 0) {
    ReportError(MSG_USERNET_NO_HANDLE_NO_DIALOG);
    FatalStop();
  }
  ReadNodeFileHeader();
  StartTermAlerts();
  BoardInit();
  if (alertProblems) ReportError(alertReport);
  int rc = lineMode ? RunLines() : RunBoard();
  CloseUsernetFile();
  ScreenEnd();
  return rc;
}
