// What the terminal can do, asked of its terminfo description before any
// screen is set up. Kept apart: <term.h> defines a macro for every
// capability name.
#include <curses.h>
#include <term.h>

#include <cstdlib>

#include "term/term.h"

// The description is loaded without touching the terminal and let go
// again, so the screen (when there is one) starts as if never asked.
bool TerminalAddressesCursor() {
  const char* type = std::getenv("TERM");
  if (type == nullptr || *type == '\0') return false;
  int status = 0;
  TERMINAL* saved = cur_term;
  if (setupterm(type, 1, &status) != OK) return false;
  char* address = tigetstr("cup");
  bool can = address != nullptr && address != reinterpret_cast<char*>(-1);
  TERMINAL* loaded = set_curterm(saved);
  del_curterm(loaded);
  return can;
}
