// The session rule.
#include "core/sessions.h"

#include "core/node_events.h"

const char* const SESSION_END_WORDS[SESSION_END_COUNT] = {
    "", "logoff", "no-caller", "offline", "new-caller", "watch-stopped", "watch-died", "node-gone",
};

// When several reasons meet in one step: a node that went offline says
// most; a cleared name is the ordinary logoff, whatever flag the host sets
// with it (hosts clear the name and set NoCaller in one write); NoCaller
// under a name that stays is the host's own way to end it.
SessionChange NextSessionChange(const NodeRecord& before, bool open, const NodeRecord& after) {
  SessionChange change{SESSION_ON, false, false};
  const unsigned meaning = MeaningOf(after);
  if (open) {
    if (meaning & RECORD_OFFLINE)
      change.closes = SESSION_OFFLINE;
    else if (FieldTextLength(after.name, REC_NAME_LEN) == 0)
      change.closes = SESSION_LOGOFF;
    else if (after.statusFlag == FLAG_NO_CALLER)
      change.closes = SESSION_NO_CALLER;
    else if (CallerAppears(before, after))
      change.closes = SESSION_NEW_CALLER;
    else
      change.statusChanged = after.statusFlag != before.statusFlag;
  }
  bool stillOpen = open && change.closes == SESSION_ON;
  change.opens = !stillOpen && (meaning & RECORD_CALLER_ON);
  return change;
}
