// Writing the history: the watcher's side of history.h. One process writes a
// board's history at a time; its rounds' changes reach the database as one
// transaction per round, and wait in memory while the database is busy,
// away or out of room. The store is a SQLite file (one board, one machine)
// or a PostgreSQL database (`postgresql://` URI) shared by many boards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/sessions.h"

// One change for the history. The small fields come first, so that the
// queue a full disk holds back (up to a million of these) wastes no padding.
struct HistoryOp {
  enum Kind : uint8_t { OPEN, STATUS, CLOSE, EVENT } kind;
  uint8_t flag;          // OPEN: the first status; STATUS: the new status
  uint8_t spentFlag;     // STATUS, CLOSE: the status whose stretch ends now
  SessionEnd end;        // CLOSE
  bool seenFrom;         // OPEN
  unsigned node;         // OPEN, EVENT (0: the event concerns no node)
  int64_t session;       // OPEN, STATUS, CLOSE: the session's id
  double time;           // when it happened
  double spent;          // STATUS, CLOSE: seconds of that stretch
  std::string caller;    // OPEN (UTF-8)
  std::string city;      // OPEN (UTF-8)
  const char* event;     // EVENT: its kind word ("watch-start"), a constant text; else null
  std::string detail;    // EVENT
};

HistoryOp HistoryOpenOp(int64_t session, unsigned node, double time, uint8_t flag, bool seenFrom,
                        std::string caller, std::string city);
HistoryOp HistoryStatusOp(int64_t session, double time, uint8_t spentFlag, double spent, uint8_t flag);
HistoryOp HistoryCloseOp(int64_t session, double time, uint8_t spentFlag, double spent, SessionEnd end);
// `kind` is kept as it is given, so it must be a text that lives as long as
// the program: the op may wait in the queue for many rounds.
HistoryOp HistoryEventOp(double time, unsigned node, const char* kind, std::string detail);

// A session the last watcher left open: it died, or was killed, with the
// caller on. The new watcher closes it at `lastSeen`.
struct LeftOpenSession {
  int64_t session;
  unsigned node;
  bool statusKnown;  // false for a session of the first schema version
  uint8_t status;
  double statusSince;
};

// The SQLite history's schema steps, one per version (HISTORY_SCHEMA_VERSION
// of them): a test builds a history of an older version from them, as that
// version's watcher left it. PostgreSQL's are history_pg.h's.
extern const char* const HISTORY_SQLITE_STEPS[];

// Opens the history at `path` (a file, or a PostgreSQL URI) for writing,
// creating its directory (0700) and the database, and bringing an older
// schema up to date. Takes the writer's lock (of the board, in a shared
// store), so a second watcher on the same history is refused. On
// success *leftOpen lists the sessions a dead watcher left open and
// *lastSeen the last time it recorded. 0, or 1 with why.
int OpenHistoryStore(const char* path, int busyTimeoutMs, std::vector<LeftOpenSession>* leftOpen,
                     double* lastSeen, std::string* why);
void CloseHistoryStore();
// The board's name that the sessions opened from now on carry. Set before
// OpenHistoryStore: a store shared by boards finds the board's own
// sessions, left open or not, by it.
void SetHistoryBoard(const std::string& board);
// How long a write waits for another process that holds the database.
void SetHistoryBusyTimeout(int ms);
// The id the next session takes.
int64_t NextSessionId();

// STORE_AWAY: the database server cannot be reached; the store reconnects
// by itself, backing off, at later writes.
enum StoreResult { STORE_WRITTEN, STORE_BUSY, STORE_FULL, STORE_FAILED, STORE_AWAY };
// Writes the ops and the watcher's last-seen time in one transaction (an
// SQLite history writes the watcher's row only when there are no ops: the
// ops' own times tell it otherwise, a page less). On
// anything but STORE_WRITTEN nothing was written (why says why) and the
// same ops can be given again.
StoreResult WriteHistoryOps(const std::vector<HistoryOp>& ops, double seen, std::string* why);
// Deletes sessions that ended before `before`, and events older than it.
// *deleted: the sessions deleted. Writes nothing when nothing is that old.
StoreResult PruneHistory(double before, int* deleted, std::string* why);
