// Inside history/: what the figures need of a store, so one tally serves
// SQLite and PostgreSQL alike and the two can never count differently.
// Each store gives the sessions and answers the two questions its own way
// (and as fast as its indexes allow); TallyFigures does all the counting.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The query and the figures by name only: history_stats.cpp, which holds
// the tally and SQLite's reads, includes this seam, so the seam does not
// include it back.
struct StatsQuery;
struct HistoryStats;

struct StatsRow {
  unsigned node;
  std::string caller, city;
  double start;
  double end;  // the logoff, or the query's `now` while the caller is on
};

struct StatsFirstCall {
  const std::string* caller;
  double start;
};

struct StatsReads {
  // Every session that overlaps [since, until) of the query's node and
  // board (0 and empty: all), in the order of the logons (those on as the
  // period begins first), each handed to `take`. 0, or 1 with why.
  std::function<int(const StatsQuery& query, double since, double until,
                    const std::function<void(const StatsRow&)>& take, std::string* why)>
      sessions;
  // For each call, whether no session of that caller (on any node of the
  // query's board, or of any board) began before it. 0, or 1 with why.
  std::function<int(const StatsQuery& query, const std::vector<StatsFirstCall>& calls, std::vector<bool>* first,
                    std::string* why)>
      firstTime;
  // The board's nodes as its watcher last recorded them before `until`
  // (the boards' together for every board); 0 when unknown.
  std::function<unsigned(const StatsQuery& query, double until)> nodes;
};

// The figures of the query's period from what `reads` gives. 0, or 1 with why.
int TallyFigures(const StatsReads& reads, const StatsQuery& query, HistoryStats* out, std::string* why);
