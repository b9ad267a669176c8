// The board's figures over a period, drawn from the history: calls, hours,
// minutes used and who calls most. Every front end (kestrix2-watch --stats,
// its stats file, the terminal's overlay, the window's Statistics) shows
// what this one read computes, so they can never disagree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

// The period the views take when none is given: today and the 29 days
// before it, in local time, up to now.
constexpr int STATS_DEFAULT_DAYS = 30;
// The most frequent callers listed.
constexpr int STATS_TOP_CALLERS = 10;

struct StatsQuery {
  double since;    // Unix time; the period starts here
  double until;    // and ends before here (times after `now` count as not yet come)
  unsigned node;   // 0: every node
  unsigned nodes;  // the board's nodes; 0: as the watcher last recorded them
  double now;      // sessions still on count up to here
  std::string board = "";  // only this board's sessions; empty: every board's
};

// One local calendar day of the period (the first and last may be cut by
// the period's ends; a day with a daylight-saving change has 23 or 25 hours).
struct StatsDay {
  std::string date;  // YYYY-MM-DD
  double from, to;   // its part of the period
  int calls;         // logons on this day
  double seconds;    // time callers were on during it, every node together
  double available;  // node-seconds the day offered: nodes × its length
  int peak;          // most callers on at once
  int firstTime;     // callers whose first call in the whole history this was
};

struct StatsNode {
  unsigned node;
  int calls;
  double seconds;    // time on it within the period
  double available;  // the period's length: one node's share of the available time
};

struct StatsCaller {
  std::string caller;
  std::string city;  // as given on the caller's latest call in the period
  int calls;
  double seconds;  // time on within the period
};

struct HistoryStats {
  double since, until;  // the period as counted (until: no later than now)
  unsigned node;        // 0: every node
  unsigned nodes;       // nodes counted for the available time
  int calls;
  double seconds;
  double available;  // node-seconds of the period
  int peak;
  int firstTime;
  int callers;             // different callers on during the period
  double averageSeconds;   // of the calls that began in the period, each to its end (or now)
  double longestSeconds;
  int hourOfWeek[7][24];   // calls by local weekday (0 Monday … 6 Sunday) and hour of logon
  std::vector<StatsDay> days;
  std::vector<StatsNode> perNode;  // every node, the unused ones too
  std::vector<StatsCaller> top;    // most calls first, then most time, then by name
};

// The default period ending at `now`.
void StatsDefaultPeriod(double now, double* since, double* until);
// 0, or 1 with why.
int ReadHistoryStats(sqlite3* db, const StatsQuery& query, HistoryStats* out, std::string* why);

// How every front end writes the figures: whole minutes (rounded), and a
// share of the available time as a percentage with one decimal.
int64_t StatsMinutes(double seconds);
std::string StatsPercent(double seconds, double available);
