// The real watcher beside the real simulator for a minute: every logon and
// logoff the simulator writes to its log is in the history as a session,
// at the time the log gives within one interval (and the second the log
// rounds down to). In the middle another process holds the history in a
// write transaction for five seconds; the watcher goes on watching, so the
// logons and logoffs of those seconds carry their own times too.
#include "watch_process.h"

#include <cmath>
#include <ctime>
#include <iostream>
#include <map>

#include "history/history.h"

using namespace kxwatch;

namespace {

const std::string WATCH = KX_WATCH_EXE;
const std::string HOST = KX_HOST_EXE;
constexpr int INTERVAL_MS = 500;
// What a loaded machine may add to a round's lateness; the figures seen
// are printed, so the claim of one interval can be read off a run.
constexpr double SLACK_SECONDS = 1.5;

struct LogLine {
  int tod;  // seconds since local midnight, as the simulator prints them
  unsigned node;
  std::string name;
  bool logon;
};

std::vector<LogLine> ParseHostLog(const std::string& log) {
  std::vector<LogLine> lines;
  std::stringstream s(log);
  for (std::string line; std::getline(s, line);) {
    int h, m, sec;
    unsigned node;
    int used = 0;
    if (std::sscanf(line.c_str(), "%2d:%2d:%2d Node %u: %n", &h, &m, &sec, &node, &used) != 4 || used == 0) continue;
    std::string rest = line.substr(size_t(used));
    size_t a = rest.find(", ");
    size_t b = a == std::string::npos ? a : rest.find(", ", a + 2);
    if (b == std::string::npos) continue;
    lines.push_back(LogLine{h * 3600 + m * 60 + sec, node, rest.substr(a + 2, b - a - 2),
                            rest.find("[caller logs on]") != std::string::npos});
  }
  return lines;
}

double TimeOfDay(double unixTime) {
  time_t t = time_t(std::floor(unixTime));
  struct tm local;
  localtime_r(&t, &local);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + (unixTime - std::floor(unixTime));
}

// Seconds from the logged second to the watcher's time, across midnight.
double Lag(double watcherTime, int loggedTod) {
  double d = TimeOfDay(watcherTime) - loggedTod;
  if (d > 43200) d -= 86400;
  if (d < -43200) d += 86400;
  return d;
}

struct Session {
  unsigned node;
  std::string caller;
  double start, end;
  bool seenFrom;
  bool matched = false;
};

TEST(WatchMinute, EveryLogonAndLogoffIsASession) {
  Scratch dir;
  std::string usernet = dir / "usernet.dat", db = dir / "state/kestrix2/history.db";
  ASSERT_EQ(RunToEnd({HOST, "--create", "--nodes", "20", "--seed", "7", "--once", "--quiet", usernet}, dir.path,
                     "create"),
            0);
  Program watch;
  watch.Start({WATCH, "--file", usernet, "--interval", std::to_string(INTERVAL_MS)}, dir.path, "watch",
              dir / "state");
  ASSERT_TRUE(WaitFor([&] { return QueryOne(db, "SELECT count(*) FROM events") == "1"; }, std::chrono::seconds(20)))
      << Slurp(watch.err);
  double watchStart = std::stod(QueryOne(db, "SELECT time FROM events"));

  Program host;
  host.Start({HOST, "--rate", "8", "--seed", "7", "--duration", "60", usernet}, dir.path, "host");
  // Twenty seconds in, another process holds the history for five.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(holder);
  double holdFrom = HistoryNow();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  double holdTo = HistoryNow();
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(120)));
  ASSERT_EQ(host.ExitCode(), 0);

  std::vector<LogLine> log = ParseHostLog(Slurp(host.out));
  ASSERT_GT(log.size(), 300u);
  // The board's last word on each node, and the watcher catching up with it.
  std::map<unsigned, std::string> lastName;
  for (const LogLine& l : log) lastName[l.node] = l.name;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& [node, name] : lastName) {
          std::string open = QueryOne(db, "SELECT caller FROM sessions WHERE end_time IS NULL AND node = " +
                                              std::to_string(node));
          if (open != name) return false;
        }
        return true;
      },
      std::chrono::seconds(20)));
  watch.Signal(SIGTERM);
  ASSERT_TRUE(watch.Wait());
  EXPECT_EQ(watch.ExitCode(), 0);
  EXPECT_EQ(Slurp(watch.err), "");

  std::vector<Session> sessions;
  for (auto& r : Query(db, "SELECT node, caller, start_time, coalesce(end_time, 0), seen_from FROM sessions ORDER BY id"))
    sessions.push_back(Session{unsigned(std::stoul(r[0])), r[1], std::stod(r[2]), std::stod(r[3]), r[4] == "1"});
  ASSERT_GT(sessions.size(), 20u);

  const double bound = 1.0 + INTERVAL_MS / 1000.0 + SLACK_SECONDS;
  double worstLogon = 0, worstLogoff = 0;
  int logons = 0, logoffs = 0, duringHold = 0;
  // The session each node's caller is in, from the log's point of view.
  std::map<unsigned, Session*> current;
  for (Session& s : sessions)
    if (s.seenFrom && s.start - watchStart < 5 && current.count(s.node) == 0) current[s.node] = &s;
  for (const LogLine& l : log) {
    if (l.logon) {
      SCOPED_TRACE("logon of " + l.name + " on node " + std::to_string(l.node) + " at " + std::to_string(l.tod));
      // The nearest session of that caller on that node not yet taken.
      Session* found = nullptr;
      for (Session& s : sessions)
        if (!s.matched && !s.seenFrom && s.node == l.node && s.caller == l.name &&
            (found == nullptr || std::abs(Lag(s.start, l.tod)) < std::abs(Lag(found->start, l.tod))))
          found = &s;
      ASSERT_NE(found, nullptr) << "a logon that is not in the history";
      found->matched = true;
      double lag = Lag(found->start, l.tod);
      EXPECT_GE(lag, -0.05);
      EXPECT_LE(lag, bound);
      worstLogon = std::max(worstLogon, lag);
      ++logons;
      if (found->start >= holdFrom && found->start <= holdTo) ++duringHold;
      current[l.node] = found;
    } else if (l.name.empty() && current.count(l.node) && current[l.node]) {
      SCOPED_TRACE("logoff on node " + std::to_string(l.node) + " at " + std::to_string(l.tod));
      Session* s = current[l.node];
      current[l.node] = nullptr;
      ASSERT_GT(s->end, 0) << s->caller << "'s session did not end";
      double lag = Lag(s->end, l.tod);
      EXPECT_GE(lag, -0.05);
      EXPECT_LE(lag, bound);
      worstLogoff = std::max(worstLogoff, lag);
      ++logoffs;
    }
  }
  for (const Session& s : sessions)
    EXPECT_TRUE(s.matched || s.seenFrom) << "a session the log has no logon for: " << s.caller << " on node " << s.node;
  EXPECT_GT(logons, 20);
  EXPECT_GT(logoffs, 20);
  EXPECT_GT(duringHold, 0) << "no logon fell into the five seconds the history was held";
  EXPECT_EQ(QueryOne(db, "PRAGMA integrity_check"), "ok");
  std::cout << logons << " logons and " << logoffs << " logoffs matched; the watcher's time was at most "
            << worstLogon << " s (logons) and " << worstLogoff << " s (logoffs) after the logged second, with "
            << INTERVAL_MS << " ms rounds; " << duringHold << " logons while the history was held\n";
}

}  // namespace
