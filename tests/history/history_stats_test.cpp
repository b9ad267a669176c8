// The figures of a period, over a history with a known shape (see
// stats_history.h): each one as worked out by hand, in London's time
// across the change to summer time.
#include "history/history_stats.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "history/history_source.h"
#include "tests/history/stats_history.h"

using namespace kxstats;

namespace {

class HistoryStatsTest : public ::testing::Test {
 protected:
  std::string dir, db;
  void SetUp() override {
    UseLondonTime();
    char tmpl[] = "/tmp/kx-stats-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    db = dir + "/history.db";
    WriteStatsHistory(db);
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0); }
  HistoryStats Read(unsigned node) {
    HistoryStats st;
    std::string why;
    EXPECT_EQ(ReadStatsFrom(db, StatsQuery{SINCE, UNTIL, node, 0, NOW}, &st, &why), 0) << why;
    return st;
  }
};

struct DayRow {
  const char* date;
  int calls;
  int64_t minutes;
  int64_t availableMinutes;
  const char* percent;
  int peak;
  int firstTime;
};

void ExpectDays(const HistoryStats& st, const std::vector<DayRow>& rows) {
  ASSERT_EQ(st.days.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const StatsDay& d = st.days[i];
    const DayRow& r = rows[i];
    EXPECT_EQ(d.date, r.date);
    EXPECT_EQ(d.calls, r.calls) << r.date;
    EXPECT_EQ(StatsMinutes(d.seconds), r.minutes) << r.date;
    EXPECT_EQ(StatsMinutes(d.available), r.availableMinutes) << r.date;
    EXPECT_EQ(StatsPercent(d.seconds, d.available), r.percent) << r.date;
    EXPECT_EQ(d.peak, r.peak) << r.date;
    EXPECT_EQ(d.firstTime, r.firstTime) << r.date;
  }
}

std::vector<std::tuple<std::string, std::string, int, int64_t>> Top(const HistoryStats& st) {
  std::vector<std::tuple<std::string, std::string, int, int64_t>> out;
  for (const StatsCaller& c : st.top) out.emplace_back(c.caller, c.city, c.calls, StatsMinutes(c.seconds));
  return out;
}

TEST_F(HistoryStatsTest, EveryNode) {
  HistoryStats st = Read(0);
  // BOB's call across midnight counts 30 minutes on Friday and 20 on
  // Saturday; DAVE's across the change is two hours, not three; Sunday
  // offers 4 × 23 hours; EVE counts to the period's end.
  ExpectDays(st, {{"2024-03-29", 2, 120, 5760, "2.1", 1, 1},
                  {"2024-03-30", 3, 65, 5760, "1.1", 3, 2},
                  {"2024-03-31", 2, 150, 5520, "2.7", 2, 1},
                  {"2024-04-01", 3, 775, 5760, "13.5", 2, 1}});
  EXPECT_EQ(st.nodes, 4u);
  EXPECT_EQ(st.calls, 10);
  EXPECT_EQ(StatsMinutes(st.seconds), 1110);
  EXPECT_EQ(StatsMinutes(st.available), 22800);
  EXPECT_EQ(StatsPercent(st.seconds, st.available), "4.9");
  EXPECT_EQ(st.peak, 3);
  EXPECT_EQ(st.firstTime, 5);
  EXPECT_EQ(st.callers, 7);
  EXPECT_DOUBLE_EQ(st.averageSeconds, 10680);  // 1780 minutes over 10 calls; EVE's runs on to now
  EXPECT_DOUBLE_EQ(st.longestSeconds, 86400);

  ASSERT_EQ(st.perNode.size(), 4u);
  struct NodeRow {
    unsigned node;
    int calls;
    int64_t minutes;
    const char* percent;  // of 5700 minutes
  };
  const NodeRow nodes[4] = {{1, 4, 135, "2.4"}, {2, 4, 185, "3.2"}, {3, 2, 790, "13.9"}, {4, 0, 0, "0.0"}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(st.perNode[i].node, nodes[i].node);
    EXPECT_EQ(st.perNode[i].calls, nodes[i].calls) << i;
    EXPECT_EQ(StatsMinutes(st.perNode[i].seconds), nodes[i].minutes) << i;
    EXPECT_EQ(StatsPercent(st.perNode[i].seconds, st.perNode[i].available), nodes[i].percent) << i;
  }

  // Monday is row 0. BOB's logon at 02:30 summer time is hour 2, not 1.
  int expected[7][24] = {};
  expected[4][10] = expected[4][23] = expected[5][14] = 1;
  expected[5][0] = 2;
  expected[6][0] = expected[6][2] = 1;
  expected[0][8] = expected[0][12] = expected[0][23] = 1;
  for (int day = 0; day < 7; ++day)
    for (int hour = 0; hour < 24; ++hour)
      EXPECT_EQ(st.hourOfWeek[day][hour], expected[day][hour]) << day << " " << hour;

  // ALICE is one caller in her latest city; FRANK was on without calling.
  using T = std::tuple<std::string, std::string, int, int64_t>;
  EXPECT_EQ(Top(st), (std::vector<T>{{"DAVE", "Wells", 2, 165}, {"BOB", "Hull", 2, 80}, {"ALICE", "York", 2, 40},
                                     {"CAROL", "Bath", 2, 40}, {"EVE", "Diss", 1, 720}, {"HENRY", "Ely", 1, 5},
                                     {"FRANK", "Ripon", 0, 60}}));
}

TEST_F(HistoryStatsTest, OneNode) {
  HistoryStats st = Read(2);
  // CAROL's Monday call is her first on node 2 but not her first: she
  // called on node 1 on Saturday.
  ExpectDays(st, {{"2024-03-29", 1, 30, 1440, "2.1", 1, 1},
                  {"2024-03-30", 1, 25, 1440, "1.7", 1, 1},
                  {"2024-03-31", 1, 120, 1380, "8.7", 1, 1},
                  {"2024-04-01", 1, 10, 1440, "0.7", 1, 0}});
  EXPECT_EQ(st.nodes, 1u);
  EXPECT_EQ(st.calls, 4);
  EXPECT_EQ(StatsMinutes(st.seconds), 185);
  EXPECT_EQ(StatsMinutes(st.available), 5700);
  EXPECT_EQ(st.firstTime, 3);
  EXPECT_EQ(st.callers, 4);
  EXPECT_DOUBLE_EQ(st.averageSeconds, 2925);  // 50 + 5 + 120 + 20 minutes over 4
  EXPECT_DOUBLE_EQ(st.longestSeconds, 7200);
  ASSERT_EQ(st.perNode.size(), 1u);
  EXPECT_EQ(st.perNode[0].node, 2u);
  EXPECT_EQ(st.perNode[0].calls, 4);
  EXPECT_EQ(StatsPercent(st.perNode[0].seconds, st.perNode[0].available), "3.2");
  using T = std::tuple<std::string, std::string, int, int64_t>;
  EXPECT_EQ(Top(st), (std::vector<T>{{"DAVE", "Wells", 1, 120}, {"BOB", "Hull", 1, 50}, {"CAROL", "Bath", 1, 10},
                                     {"HENRY", "Ely", 1, 5}}));
}

// The default period: today and the 29 days before, from local midnight.
TEST_F(HistoryStatsTest, DefaultPeriodStartsAtLocalMidnight) {
  double since, until;
  StatsDefaultPeriod(NOW, &since, &until);
  EXPECT_EQ(since, Utc(2024, 3, 4, 0, 0));  // midnight GMT
  EXPECT_EQ(until, NOW);
  StatsDefaultPeriod(Utc(2024, 7, 1, 12, 0), &since, &until);
  EXPECT_EQ(since, Utc(2024, 6, 1, 23, 0));  // 2 June, midnight BST
}

}  // namespace
