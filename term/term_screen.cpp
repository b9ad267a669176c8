// The full screen: curses set up and restored, and the node list's loop.
// Its other jobs have files of their own: the drawing (term_draw.cpp), the
// signals (term_signals.cpp), the ticks and the wait for keys
// (term_tick.cpp), the overlays and boxes (term_boxes.cpp) and the list's
// keys (term_keys.cpp), sharing what they must through term_screen.h.
#include <curses.h>

#include <cstdlib>

#include "settings/settings.h"
#include "term/term.h"
#include "term/term_screen.h"

volatile sig_atomic_t termStopSignal = 0;
bool termQuitAsked = false;
bool termColors = true;
bool termClock = true;
bool termUtf8 = true;
int termIntervalMs = 1000;
char termUsernetPath[SETTINGS_PATH_LEN];
char termTitle[32] = "Kestrix/2";
bool termFileReplaced = false;
uint16_t boardSelection = 0;

bool screenActive = false;
WINDOW* inputWin = nullptr;

namespace {

// The escape delay when ESCDELAY does not set one: long enough that an
// arrow key parted by a slow ssh link still arrives as one key, short
// enough that Escape alone still feels immediate.
constexpr int DEFAULT_ESCDELAY_MS = 200;

}  // namespace

void ScreenStart() {
  CatchTermSignals();
  initscr();
  // ncurses takes ESCDELAY from the environment; without it, our default
  // rather than ncurses' full second.
  const char* escDelay = std::getenv("ESCDELAY");
  if (escDelay == nullptr || *escDelay == '\0') set_escdelay(DEFAULT_ESCDELAY_MS);
  screenActive = true;
  cbreak();
  noecho();
  nonl();
  curs_set(0);
  keypad(stdscr, TRUE);
  inputWin = newwin(1, 1, 0, 0);
  keypad(inputWin, TRUE);
  meta(inputWin, TRUE);
  StartColors();
  ScheduleTick();
}

void ScreenEnd() {
  if (!screenActive) return;
  screenActive = false;
  if (inputWin) delwin(inputWin);
  inputWin = nullptr;
  curs_set(1);
  endwin();
}

bool ScreenActive() { return screenActive; }

// The list's one loop: the ticks run inside the wait for a key, and each
// key is the list's (term_keys.cpp) until one ends the program.
int RunBoard() {
  boardSelection = NodeCount() > 0 ? 1 : 0;
  topNode = 1;
  FirstTick();
  RedrawAll();
  for (;;) {
    wint_t key;
    int got = WaitForKey(&key);
    if (got == KEY_STOP) return termStopSignal ? 128 + int(termStopSignal) : 0;
    ClearKeyMessages();
    const int exitCode = ListKey(got, key);
    if (exitCode >= 0) return exitCode;
    RedrawAll();
  }
}
