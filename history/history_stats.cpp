// The figures of a period, read from the sessions in one pass.
#include "history/history_stats.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "history/history.h"
#include "history/history_tally.h"

namespace {

// Local midnight of the day `time` falls in, `days` days on. mktime with
// tm_isdst = -1 finds the offset in force at that midnight, so a day
// across a daylight-saving change keeps its 23 or 25 hours.
double LocalMidnight(double time, int days) {
  time_t t = time_t(std::floor(time));
  struct tm local;
  localtime_r(&t, &local);
  local.tm_mday += days;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return double(mktime(&local));
}

std::string LocalDate(double time) {
  time_t t = time_t(std::floor(time));
  struct tm local;
  localtime_r(&t, &local);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &local);
  return out;
}

std::string Text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text ? std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(stmt, column))) : "";
}

// The board's size as the watcher last saw it before `until`: its start
// event says "PATH, N nodes".
unsigned RecordedNodes(sqlite3* db, double until) {
  sqlite3_stmt* stmt = nullptr;
  unsigned nodes = 0;
  if (sqlite3_prepare_v2(db,
                         "SELECT detail FROM events WHERE kind = 'watch-start' AND time < ?1"
                         " ORDER BY time DESC LIMIT 1",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_double(stmt, 1, until);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string detail = Text(stmt, 0);
      size_t comma = detail.rfind(", ");
      unsigned n = 0;
      char tail[8];
      if (comma != std::string::npos && std::sscanf(detail.c_str() + comma, ", %u %7s", &n, tail) == 2 &&
          std::strcmp(tail, "nodes") == 0)
        nodes = n;
    }
  }
  sqlite3_finalize(stmt);
  return nodes;
}

// Index of the day holding `time` (days are in order and touch).
size_t DayOf(const std::vector<StatsDay>& days, double time) {
  auto it = std::upper_bound(days.begin(), days.end(), time, [](double t, const StatsDay& d) { return t < d.to; });
  return it == days.end() ? days.size() - 1 : size_t(it - days.begin());
}

struct CallerTally {
  std::string city;
  int calls = 0;
  double seconds = 0;
};

}  // namespace

void StatsDefaultPeriod(double now, double* since, double* until) {
  *since = LocalMidnight(now, -(STATS_DEFAULT_DAYS - 1));
  *until = now;
}

int64_t StatsMinutes(double seconds) { return int64_t(std::floor(seconds / 60 + 0.5)); }

std::string StatsPercent(double seconds, double available) {
  char out[32];
  std::snprintf(out, sizeof out, "%.1f", available > 0 ? 100.0 * seconds / available : 0.0);
  return out;
}

namespace {

// Sessions that overlap the period come in two reads, each on an index of
// its own: those still on as the period begins (ended after its start, or
// not yet), then those begun in it, each read oldest logon first, so the
// whole comes in the order of the logons. A node of its own is a statement
// of its own: one form for both would keep the planner off the node's index.
enum { READ_CARRIED, READ_BEGUN, READS };
const char* const READ_SQL[2][READS] = {
    {"SELECT node, caller, city, start_time, coalesce(end_time, ?3) FROM sessions"
     " WHERE (end_time > ?1 OR end_time IS NULL) AND +start_time < ?1 ORDER BY +start_time, id",
     "SELECT node, caller, city, start_time, coalesce(end_time, ?3) FROM sessions"
     " WHERE start_time >= ?1 AND start_time < ?2 ORDER BY start_time, id"},
    {"SELECT node, caller, city, start_time, coalesce(end_time, ?3) FROM sessions"
     " WHERE (end_time > ?1 OR end_time IS NULL) AND +start_time < ?1 AND node = ?4 ORDER BY +start_time, id",
     "SELECT node, caller, city, start_time, coalesce(end_time, ?3) FROM sessions"
     " WHERE node = ?4 AND start_time >= ?1 AND start_time < ?2 ORDER BY start_time, id"},
};

// Callers on at once, swept in time order as the logons come: the logoffs
// wait in a heap and are taken before a logon at the same moment (one
// caller leaving as the next comes on is one at a time). Whoever is on as a
// day begins is on in that day too.
struct Sweep {
  std::vector<StatsDay>* days;
  std::priority_queue<double, std::vector<double>, std::greater<double>> ends;
  int on = 0;
  size_t day = 0;
  void Reach(double time) {
    while (day + 1 < days->size() && (*days)[day + 1].from <= time) {
      ++day;
      (*days)[day].peak = std::max((*days)[day].peak, on);
    }
  }
  void Until(double time) {
    while (!ends.empty() && ends.top() <= time) {
      Reach(ends.top());
      ends.pop();
      --on;
    }
    Reach(time);
  }
  void On(double from, double to) {
    Until(from);
    ++on;
    (*days)[day].peak = std::max((*days)[day].peak, on);
    ends.push(to);
  }
};

}  // namespace



int TallyFigures(const StatsReads& reads, const StatsQuery& query, HistoryStats* out, std::string* why) {
  HistoryStats& st = *out;
  st = HistoryStats{};
  st.since = query.since;
  st.until = std::min(query.until, query.now);
  st.node = query.node;
  const double since = st.since, until = st.until;

  for (double from = since; from < until;) {
    double next = LocalMidnight(from, 1);
    StatsDay day{LocalDate(from), from, std::min(next, until), 0, 0, 0, 0, 0};
    st.days.push_back(day);
    from = next;
  }

  std::map<unsigned, StatsNode> perNode;
  std::unordered_map<std::string, CallerTally> callers;
  Sweep sweep{&st.days, {}};
  // Each caller's first call in the period and its day, for the
  // first-time count once the whole period is read.
  struct Call {
    const std::string* caller;
    double start;
    size_t day;
  };
  std::vector<Call> firstCalls;
  unsigned highestNode = 0;
  double totalLength = 0;
  auto take = [&](const StatsRow& row) {
    const unsigned node = row.node;
    const double start = row.start;
    const double end = std::max(start, row.end);
    highestNode = std::max(highestNode, node);
    auto [entry, fresh] = callers.try_emplace(row.caller);
    CallerTally& tally = entry->second;
    StatsNode& onNode = perNode[node];
    onNode.node = node;
    double from = std::max(start, since), to = std::min(end, until);
    if (to > from) {
      sweep.On(from, to);
      onNode.seconds += to - from;
      tally.seconds += to - from;
      st.seconds += to - from;
      // A session across midnight counts its time on each day it touched.
      for (size_t d = DayOf(st.days, from); d < st.days.size() && st.days[d].from < to; ++d)
        st.days[d].seconds += std::min(to, st.days[d].to) - std::max(from, st.days[d].from);
    }
    if (start >= since && start < until) {
      size_t d = DayOf(st.days, start);
      st.days[d].calls++;
      st.calls++;
      onNode.calls++;
      tally.calls++;
      tally.city = row.city;
      if (tally.calls == 1) firstCalls.push_back({&entry->first, start, d});
      time_t t = time_t(std::floor(start));
      struct tm local;
      localtime_r(&t, &local);
      st.hourOfWeek[(local.tm_wday + 6) % 7][local.tm_hour]++;
      double length = end - start;
      totalLength += length;
      st.longestSeconds = std::max(st.longestSeconds, length);
    } else if (fresh) {
      tally.city = row.city;
    }
  };
  if (!st.days.empty() && reads.sessions(query, since, until, take, why) != 0) return 1;
  sweep.Until(until);
  for (const StatsDay& d : st.days) st.peak = std::max(st.peak, d.peak);
  if (st.calls) st.averageSeconds = totalLength / st.calls;

  // A first-time caller: no session of that name, on any node (of the
  // board asked for), began before the caller's first call in the period.
  std::vector<StatsFirstCall> asked;
  asked.reserve(firstCalls.size());
  for (const Call& call : firstCalls) asked.push_back({call.caller, call.start});
  std::vector<bool> isFirst;
  if (!asked.empty() && reads.firstTime(query, asked, &isFirst, why) != 0) return 1;
  for (size_t i = 0; i < isFirst.size() && i < firstCalls.size(); ++i)
    if (isFirst[i]) {
      st.days[firstCalls[i].day].firstTime++;
      st.firstTime++;
    }

  st.nodes = query.node ? 1 : query.nodes ? query.nodes : std::max(reads.nodes(query, until), highestNode);
  for (StatsDay& d : st.days) {
    d.available = double(st.nodes) * (d.to - d.from);
    st.available += d.available;
  }
  const unsigned first = query.node ? query.node : 1, last = query.node ? query.node : std::max(st.nodes, highestNode);
  for (unsigned n = first; n && n <= last; ++n) {
    StatsNode one = perNode.count(n) ? perNode[n] : StatsNode{n, 0, 0, 0};
    one.available = st.nodes ? st.available / st.nodes : 0;
    st.perNode.push_back(one);
  }

  for (auto& [name, tally] : callers) {
    if (tally.calls == 0 && tally.seconds == 0) continue;
    st.callers++;
    st.top.push_back({name, tally.city, tally.calls, tally.seconds});
  }
  std::sort(st.top.begin(), st.top.end(), [](const StatsCaller& a, const StatsCaller& b) {
    if (a.calls != b.calls) return a.calls > b.calls;
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.caller < b.caller;
  });
  if (st.top.size() > size_t(STATS_TOP_CALLERS)) st.top.resize(STATS_TOP_CALLERS);
  return 0;
}



namespace {

// The SQL of one read with the board's term when one is asked for, put
// before the ORDER BY.
std::string WithBoard(const char* sql, bool board, const char* term) {
  std::string text = sql;
  if (board) text.insert(text.find(" ORDER BY"), term);
  return text;
}

StatsReads SqliteReads(sqlite3* db) {
  StatsReads reads;
  reads.sessions = [db](const StatsQuery& query, double since, double until,
                        const std::function<void(const StatsRow&)>& take, std::string* why) {
    for (int read = 0; read < READS; ++read) {
      sqlite3_stmt* stmt = nullptr;
      const std::string sql = WithBoard(READ_SQL[query.node ? 1 : 0][read], !query.board.empty(), " AND board = ?5");
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        *why = sqlite3_errmsg(db);
        return 1;
      }
      sqlite3_bind_double(stmt, 1, since);
      sqlite3_bind_double(stmt, 2, until);
      sqlite3_bind_double(stmt, 3, query.now);
      if (query.node) sqlite3_bind_int64(stmt, 4, query.node);
      if (!query.board.empty())
        sqlite3_bind_text(stmt, 5, query.board.data(), int(query.board.size()), SQLITE_STATIC);
      int rc;
      StatsRow row;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        row.node = unsigned(sqlite3_column_int64(stmt, 0));
        row.caller = Text(stmt, 1);
        row.city = Text(stmt, 2);
        row.start = sqlite3_column_double(stmt, 3);
        row.end = sqlite3_column_double(stmt, 4);
        take(row);
      }
      if (rc != SQLITE_DONE) *why = sqlite3_errmsg(db);
      sqlite3_finalize(stmt);
      if (rc != SQLITE_DONE) return 1;
    }
    return 0;
  };
  // One look in the callers' index each.
  reads.firstTime = [db](const StatsQuery& query, const std::vector<StatsFirstCall>& calls, std::vector<bool>* first,
                         std::string* why) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = std::string("SELECT EXISTS (SELECT 1 FROM sessions WHERE caller = ?1 AND start_time < ?2") +
                            (query.board.empty() ? ")" : " AND board = ?3)");
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      *why = sqlite3_errmsg(db);
      return 1;
    }
    first->clear();
    for (const StatsFirstCall& call : calls) {
      sqlite3_bind_text(stmt, 1, call.caller->data(), int(call.caller->size()), SQLITE_STATIC);
      sqlite3_bind_double(stmt, 2, call.start);
      if (!query.board.empty())
        sqlite3_bind_text(stmt, 3, query.board.data(), int(query.board.size()), SQLITE_STATIC);
      if (sqlite3_step(stmt) != SQLITE_ROW) {
        *why = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        return 1;
      }
      first->push_back(sqlite3_column_int(stmt, 0) == 0);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    return 0;
  };
  // The events carry no board's name: a file holds one board's history.
  reads.nodes = [db](const StatsQuery&, double until) { return RecordedNodes(db, until); };
  return reads;
}

}  // namespace

// One read transaction for all of it: the reads see one state of the
// history, however the watcher writes meanwhile, and the thousands of
// short lookups for first-time callers take SQLite's locks once, not each.
int ReadHistoryStats(sqlite3* db, const StatsQuery& query, HistoryStats* out, std::string* why) {
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *why = sqlite3_errmsg(db);
    return 1;
  }
  int rc = TallyFigures(SqliteReads(db), query, out, why);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return rc;
}
