// A history with a known shape for the figures' tests, written through the
// watcher's own store. Local times are London's: clocks went forward at
// 01:00 UTC on Sunday 31 March 2024 (GMT to BST), so that day had 23
// hours. A board of four nodes; node 4 never used.
//
//   ALICE  n1  Wed 20 Mar 10:00-10:30 (Leeds)   before the period
//   FRANK  n3  Thu 28 Mar 23:00-Fri 01:00       began before the period
//   ALICE  n1  Fri 29 Mar 10:00-10:30 (York)    her city changed
//   BOB    n2  Fri 29 Mar 23:30-Sat 00:20       across midnight
//   CAROL  n1  Sat 30 Mar 00:10-00:40
//   ALICE  n3  Sat 30 Mar 00:15-00:25           three on at once
//   HENRY  n2  Sat 30 Mar 14:00-14:05
//   DAVE   n2  Sun 31 Mar 00:30 GMT-03:30 BST   two hours, across the change
//   BOB    n1  Sun 31 Mar 02:30-03:00 BST
//   DAVE   n1  Mon  1 Apr 08:00-08:45
//   EVE    n3  Mon  1 Apr 12:00-                still on
//   CAROL  n2  Mon  1 Apr 23:50-Tue 00:10       ends after the period
//   GRACE  n1  Tue  2 Apr 09:00-09:10           after the period
//
// The period is Fri 29 Mar 00:00 to Tue 2 Apr 00:00, read at Tue 12:00.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "history/history_store.h"

namespace kxstats {

inline double Utc(int year, int month, int day, int hour, int minute) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return double(timegm(&t));
}

const double SINCE = Utc(2024, 3, 29, 0, 0);
const double UNTIL = Utc(2024, 4, 1, 23, 0);  // Tue 2 Apr 00:00 BST
const double NOW = Utc(2024, 4, 2, 11, 0);

inline void UseLondonTime() {
  setenv("TZ", "Europe/London", 1);
  tzset();
}

inline void WriteStatsHistory(const std::string& db) {
  std::vector<LeftOpenSession> left;
  double seen;
  std::string why;
  ASSERT_EQ(OpenHistoryStore(db.c_str(), 1000, &left, &seen, &why), 0) << why;
  struct S {
    unsigned node;
    const char *caller, *city;
    double from, to;  // to 0: still on
  };
  // In UTC: an hour less than London's clocks from 31 March 01:00.
  const S sessions[] = {
      {1, "ALICE", "Leeds", Utc(2024, 3, 20, 10, 0), Utc(2024, 3, 20, 10, 30)},
      {3, "FRANK", "Ripon", Utc(2024, 3, 28, 23, 0), Utc(2024, 3, 29, 1, 0)},
      {1, "ALICE", "York", Utc(2024, 3, 29, 10, 0), Utc(2024, 3, 29, 10, 30)},
      {2, "BOB", "Hull", Utc(2024, 3, 29, 23, 30), Utc(2024, 3, 30, 0, 20)},
      {1, "CAROL", "Bath", Utc(2024, 3, 30, 0, 10), Utc(2024, 3, 30, 0, 40)},
      {3, "ALICE", "York", Utc(2024, 3, 30, 0, 15), Utc(2024, 3, 30, 0, 25)},
      {2, "HENRY", "Ely", Utc(2024, 3, 30, 14, 0), Utc(2024, 3, 30, 14, 5)},
      {2, "DAVE", "Wells", Utc(2024, 3, 31, 0, 30), Utc(2024, 3, 31, 2, 30)},
      {1, "BOB", "Hull", Utc(2024, 3, 31, 1, 30), Utc(2024, 3, 31, 2, 0)},
      {1, "DAVE", "Wells", Utc(2024, 4, 1, 7, 0), Utc(2024, 4, 1, 7, 45)},
      {3, "EVE", "Diss", Utc(2024, 4, 1, 11, 0), 0},
      {2, "CAROL", "Bath", Utc(2024, 4, 1, 22, 50), Utc(2024, 4, 1, 23, 10)},
      {1, "GRACE", "Kew", Utc(2024, 4, 2, 8, 0), Utc(2024, 4, 2, 8, 10)},
  };
  std::vector<HistoryOp> ops;
  ops.push_back(HistoryEventOp(Utc(2024, 3, 1, 0, 0), 0, "watch-start", "/srv/bbs/usernet.dat, 4 nodes"));
  int64_t id = 1;
  for (const S& s : sessions) {
    ops.push_back(HistoryOpenOp(id, s.node, s.from, 'D', false, s.caller, s.city));
    if (s.to > 0) ops.push_back(HistoryCloseOp(id, s.to, 'D', s.to - s.from, SESSION_LOGOFF));
    ++id;
  }
  ASSERT_EQ(WriteHistoryOps(ops, NOW, &why), STORE_WRITTEN) << why;
  CloseHistoryStore();
}

// A history of the last days, for the views that show the default period
// (the last 30 days up to now), in whatever zone the test sets: three
// nodes, node 3 never used.
//
//   ANNA  n1  the day before yesterday 10:00-10:30 (Oslo)
//   BEN   n2  the day before yesterday 23:30-yesterday 00:20 (Bergen)
//   ANNA  n2  yesterday 00:10-00:40 (Molde)   two on at once
//   CARL  n1  yesterday 14:00-14:05 (Hamar)
//
// The day before yesterday: 2 calls, 60 minutes of 4320 (1.4 %), peak 1,
// 2 first-time; yesterday: 2 calls, 55 minutes (1.3 %), peak 2, 1 first-time.
inline double LocalMidnightDaysAgo(int days) {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  t.tm_mday -= days;
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  t.tm_isdst = -1;
  return double(mktime(&t));
}

inline double LocalTimeDaysAgo(int days, int hour, int minute) {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  t.tm_mday -= days;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = 0;
  t.tm_isdst = -1;
  return double(mktime(&t));
}

inline void WriteRecentHistory(const std::string& db) {
  std::vector<LeftOpenSession> left;
  double seen;
  std::string why;
  ASSERT_EQ(OpenHistoryStore(db.c_str(), 1000, &left, &seen, &why), 0) << why;
  struct S {
    unsigned node;
    const char *caller, *city;
    double from, to;
  };
  const S sessions[] = {
      {1, "ANNA", "Oslo", LocalTimeDaysAgo(2, 10, 0), LocalTimeDaysAgo(2, 10, 30)},
      {2, "BEN", "Bergen", LocalTimeDaysAgo(2, 23, 30), LocalTimeDaysAgo(1, 0, 20)},
      {2, "ANNA", "Molde", LocalTimeDaysAgo(1, 0, 10), LocalTimeDaysAgo(1, 0, 40)},
      {1, "CARL", "Hamar", LocalTimeDaysAgo(1, 14, 0), LocalTimeDaysAgo(1, 14, 5)},
  };
  std::vector<HistoryOp> ops;
  ops.push_back(HistoryEventOp(LocalMidnightDaysAgo(3), 0, "watch-start", "/srv/bbs/usernet.dat, 3 nodes"));
  int64_t id = 1;
  for (const S& s : sessions) {
    ops.push_back(HistoryOpenOp(id, s.node, s.from, 'D', false, s.caller, s.city));
    ops.push_back(HistoryCloseOp(id, s.to, 'D', s.to - s.from, SESSION_LOGOFF));
    ++id;
  }
  ASSERT_EQ(WriteHistoryOps(ops, LocalTimeDaysAgo(1, 14, 5), &why), STORE_WRITTEN) << why;
  CloseHistoryStore();
}

}  // namespace kxstats
