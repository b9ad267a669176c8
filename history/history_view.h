// A view of the history that follows it while it stays open: the window's
// Last Callers and Statistics and the terminal's overlays are each one of
// these, and only draw what it holds. It opens the history when it is
// there (the watcher may start after the view opened, and at the service's
// place rather than the user's), reads again only when the store says it
// changed (and the figures each minute, as today's minutes grow with the
// callers on), and says why when there is nothing to show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/history.h"
#include "history/history_source.h"
#include "history/history_stats.h"

enum HistoryViewKind { HISTORY_VIEW_LAST, HISTORY_VIEW_STATS };

// The last callers' rows read at most: a screenful scrolls through a day
// or so of a busy board; --last and the store's own shell reach further.
constexpr int HISTORY_VIEW_ROWS = 1000;
// The figures of a quiet history are read again after this anyway: "now"
// moves on, and today's minutes with it.
constexpr double HISTORY_VIEW_REREAD_SECONDS = 60;
// A database server that cannot be reached is tried again after this: a
// try may take its connect timeout, and the monitor must not stall each
// second for it.
constexpr double HISTORY_VIEW_RETRY_SECONDS = 10;
// What a last callers' view shows for a history with no session in it.
extern const char* const HISTORY_NO_CALLER;

struct HistoryView {
  HistoryViewKind kind;
  std::string missingHint;  // added to the message while there is no history yet
  HistorySource* source;    // null until the history could be opened
  std::string place;        // where it was looked for last
  int64_t version;          // the store's version as last read; -1: read at the next look
  double readAt;            // when the figures were read
  double retryAt;           // a database server that could not be reached is tried again from here
  // Why there is nothing to show: the history is missing, old, newer or
  // unreadable, or the last read failed. Empty while the rows or figures
  // hold the history as last read.
  std::string message;
  std::vector<CallerSession> rows;  // HISTORY_VIEW_LAST: newest logon first
  bool haveStats;                   // HISTORY_VIEW_STATS: `stats` holds the default period's figures
  HistoryStats stats;
};

HistoryView MakeHistoryView(HistoryViewKind kind, std::string missingHint);
// Looks at the history again at `now`. True when it read anew or what it
// says changed: the caller redraws then (a last callers' view also each
// second anyway, as the durations of callers on count up).
bool RefreshHistoryView(HistoryView* view, double now);
// Closes the store and forgets what was read; the view can be refreshed
// again from the start.
void CloseHistoryView(HistoryView* view);
