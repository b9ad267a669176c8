// The alerts' own configuration, kestrix2.conf: which events alert the
// sysop and what command runs for them. A small INI file of the sysop's,
// kept apart from kestrix2.ini (whose 698 bytes stay as they are). Both
// front ends read it the same way, and kestrix2-watch's --last and --stats
// read its history key.
//
//   history = PATH or postgresql://...  ; optional, before any section: the
//                     ; history the views read (default: the watcher's file)
//   [alerts]
//   page = on         ; default on
//   logon = off       ; default off
//   offline = off     ; default off
//   command = PATH    ; optional: run for every alert that is on
#pragma once

#include <climits>
#include <cstddef>

#include "core/node_events.h"

struct AlertConfig {
  bool page;
  bool logon;
  bool offline;
  char command[PATH_MAX];  // "" when none
  char history[PATH_MAX];  // "" when none: the views look for the watcher's file
};
extern AlertConfig alertConfig;

// page on, logon and offline off, no command, no history named.
void AlertConfigDefaults();

// $XDG_CONFIG_HOME/kestrix2/kestrix2.conf, or ~/.config/kestrix2/kestrix2.conf
// when XDG_CONFIG_HOME is unset, empty or not absolute. False when no home
// can be found or the path does not fit.
bool AlertConfigPath(char* out, size_t outSize);

// Sets the defaults, then applies the file. A missing file (or one behind
// a directory this user cannot search) is no fault: the defaults hold.
// Every bad line, unknown key or section gives one line "FILE:LINE: what"
// to `problem`, and the rest of the file still applies; a file that cannot
// be read, is not a regular file or is larger than ALERT_CONFIG_MAX gives
// one line "FILE: what" and is not read at all. Returns the number of
// problems. `;` and `#` start a comment at the start of a line and, after
// a blank, after a value.
constexpr int ALERT_CONFIG_MAX = 1 << 20;
int LoadAlertConfig(const char* path, void (*problem)(const char* text));

// What a front end does at start: loads the sysop's kestrix2.conf (the
// defaults when AlertConfigPath finds no home), writes the first
// ALERT_REPORT_LINES problems to standard error as "PROGRAM: text" (then
// "PROGRAM: FILE: (and N more)"), and gathers them into `report` for the
// one message the front end shows: the same problems parted by "\r", then
// "(and N more)"; "" when there were none.
// Returns the number of problems.
constexpr int ALERT_REPORT_LINES = 8;
int LoadSysopAlertConfig(const char* program, char* report, size_t reportSize);

// Whether an event is one the sysop is alerted of.
bool AlertIsOn(NodeEvent event);
// The event among `events` (bits of NodeEvent) that an alert is raised
// for: a page before a node gone offline before a new caller, the first
// of them that is on; NODE_EVENT_NONE when none is.
NodeEvent AlertToRaise(unsigned events);
