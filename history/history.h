// The board's memory: the callers' sessions that kestrix2-watch records in
// an SQLite database, and the read that the views (--last, the terminal's
// overlay, the window's Last Callers) share. The schema and every write
// live in history_store_sqlite.cpp (history_pg.cpp for PostgreSQL); the
// reads, here and in history_stats.h, only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

// The schema this build writes and reads (PRAGMA user_version). Version 1
// kept the sessions alone; version 2 added the time in each status, the
// events, the watcher's row and the readable "callers" view; version 3 the
// indexes the figures read by (sessions by their end, by caller); version
// 4 the board's name; version 5 the callers' index by board too.
constexpr int HISTORY_SCHEMA_VERSION = 5;

// Where the watcher keeps its history unless told: $XDG_STATE_HOME/kestrix2/
// history.db, with ~/.local/state when XDG_STATE_HOME is unset or not an
// absolute path (UserXdgDir's rule). Empty when neither it nor a home
// directory gives a place.
std::string HistoryDefaultPath();
// Where the views look unless told: the default path when a history is
// there, else /var/lib/kestrix2/USER/history.db (the packaged service's
// place for the user that runs the board, the real user's name) when that one exists, else the
// default path.
std::string HistoryPathForViews();
// The history the views read when the sysop named one (kestrix2.conf's
// `history =`: a file's path or a postgresql:// URI); empty forgets it.
void SetHistoryForViews(const std::string& where);
// What the views open: the named history, else HistoryPathForViews().
std::string HistoryPlaceForViews();

// Times in the history are Unix time in seconds, with fractions.
double HistoryNow();

// One row of the last callers. Texts are UTF-8.
struct CallerSession {
  unsigned node;
  std::string caller;
  std::string city;
  double start;       // the logon, or when the watcher first saw the caller (seenFrom)
  double end;         // 0 while the caller is on
  std::string ended;  // how it ended (a SESSION_END_WORDS word); empty while on
  bool seenFrom;      // the watcher came when the caller was already on
  std::string board;  // the board's name; empty for a session recorded before boards had one
};

struct LastCallersQuery {
  int limit;      // rows at most; 0: all
  unsigned node;  // 0: every node
  double since;   // sessions still going on at or after this time; 0: all
  std::string board = "";  // only this board's sessions; empty: every board's
};

enum HistoryOpenResult {
  HISTORY_OPENED,
  HISTORY_MISSING,     // no history at that path: the watcher has not run
  HISTORY_UNREADABLE,  // it cannot be opened or read (why says how)
  HISTORY_OLD,         // written by an older watcher and not yet brought up to date
  HISTORY_NEWER,       // written by a newer watcher
};

// Opens the history read-only for a view; never changes it, needs no
// write access to it or its folder, and makes no file beside it: with no
// watcher recording into it, the file is read as it stands; beside a
// running watcher the reader shares the watcher's -wal and -shm files.
// *db is set only on HISTORY_OPENED.
HistoryOpenResult OpenHistoryReader(const char* path, sqlite3** db, std::string* why);
void CloseHistoryReader(sqlite3* db);
// True when a view that keeps its reader open should close it and open it
// again before it reads: a watcher started or stopped since it opened, or
// the file it read as it stands changed. A reader left open beside a
// watcher that stops would keep the watcher's files there after it.
bool HistoryReaderStale(sqlite3* db);

// While kestrix2-watch records into a history it holds a shared
// open-file-description lock on this byte of the history's -wal file (no
// byte SQLite locks: it locks none of the log). A reader asks whether the
// byte is locked (F_OFD_GETLK), which takes nothing, so it never stands in
// the way of a watcher that starts.
constexpr long HISTORY_WATCHER_MARK_BYTE = 0;
bool HistoryWatcherThere(const char* path);
// The last callers, newest logon first. 0, or 1 with why.
int ReadLastCallers(sqlite3* db, const LastCallersQuery& query, std::vector<CallerSession>* out,
                    std::string* why);
// A number that changes whenever another connection has committed a change
// (PRAGMA data_version): a view re-reads its rows only then. -1 on failure.
int64_t HistoryDataVersion(sqlite3* db);

// One number from the first row of `sql` (a pragma, an aggregate), or
// `otherwise` when the query fails or gives no row or NULL. Numbers up to
// 2^53 are exact. Shared by the reads here and the writer's start-up.
double HistoryQueryNumber(sqlite3* db, const char* sql, double otherwise);

// ---- What the views share -------------------------------------------------

// The one text a view shows for a history it cannot read: how to start the
// watcher when there is none, what to do about an old or newer one.
std::string HistoryOpenMessage(HistoryOpenResult result, const std::string& path, const std::string& why);
// Whole seconds of the session, to `now` while the caller is on.
int64_t SessionSeconds(const CallerSession& session, double now);
// A time as the views show it, in local time: "2024-05-01 20:15:03", or
// for scripts ISO 8601 with the UTC offset, "2024-05-01T20:15:03+02:00".
std::string FormatLocalTime(double time, bool iso);
// A duration as "H:MM:SS" (hours past 24 stay hours).
std::string FormatDuration(int64_t seconds);
// A text from the history (UTF-8) as a terminal may be given it: '?' for
// each character that is no printable one (the control characters a
// history edited by hand may hold, which would move the cursor or change
// the terminal's state), for each byte that is no UTF-8, and, on a
// terminal without UTF-8 (`utf8` false), for each character past ASCII.
std::string HistoryTextForTerminal(const std::string& text, bool utf8);
