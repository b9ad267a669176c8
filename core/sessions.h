// Callers' sessions from a node's records: when one begins and when and how
// it ends. Pure rule, no I/O: the watcher applies it to each record it
// reads, and the history keeps what it says.
#pragma once

#include <cstdint>

#include "core/node_events.h"

// How a session ended, as the history stores it. SESSION_ON: it has not.
enum SessionEnd : uint8_t {
  SESSION_ON,
  SESSION_LOGOFF,         // the name cleared
  SESSION_NO_CALLER,      // the flag became NoCaller
  SESSION_OFFLINE,        // the flag became Node Offline
  SESSION_NEW_CALLER,     // the name changed to another caller's
  SESSION_WATCH_STOPPED,  // the watcher was stopped while the caller was on
  SESSION_WATCH_DIED,     // closed at a restart, at the last time the dead watcher saw it
  SESSION_NODE_GONE,      // the board's file no longer has the node
  SESSION_END_COUNT
};
// The stored words, one per SessionEnd: "" for SESSION_ON, then "logoff",
// "no-caller", "offline", "new-caller", "watch-stopped", "watch-died",
// "node-gone". Stable: scripts read them.
extern const char* const SESSION_END_WORDS[SESSION_END_COUNT];

struct SessionChange {
  SessionEnd closes;   // how the open session ends now, SESSION_ON when it goes on (or none is open)
  bool opens;          // a session for the new record's caller begins
  bool statusChanged;  // the session that goes on has a new status flag
};

// What the step from `before` (the record seen last; all zero when none
// was) to `after` does to the node's session, `open` telling whether one is
// open. A session ends when no caller is on any more (CallerOn: the name
// clears, the flag becomes NoCaller or Node Offline) or the name changes
// (and the new caller's begins at once).
// A session begins whenever a caller is on and none is open, which covers a
// caller appearing, the first record of a node that already has a caller,
// and a caller back under the same name after the node was offline.
SessionChange NextSessionChange(const NodeRecord& before, bool open, const NodeRecord& after);
