// The terminal's overlays over a PostgreSQL history that kestrix2.conf's
// history key names, in a real terminal (tmux) beside a real server of the
// test's own: two boards' callers, a new one shown as a watcher writes it,
// the figures, and the URI's password nowhere on the screen.
#include "tmux_fixture.h"

#include <sys/stat.h>

#include <fstream>

#include "history/history_store.h"
#include "tests/support/pg_server.h"

using namespace kxtest;
using namespace kxterm;

namespace {

class TermPg : public ::testing::Test {
 protected:
  std::string dir, path, uri;
  TermSession term;
  kxsession::PgServer server;

  void SetUp() override {
    char tmpl[] = "/tmp/kxtermpg.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/usernet.dat";
    WriteAll(path, UsernetImage(152, 2, {MakeRecord(' '), MakeRecord('D', "ON THE BOARD")}));
    ASSERT_EQ(server.Start(), "");
    for (const auto& [k, v] : server.env()) setenv(k.c_str(), v.c_str(), 1);
    int st = 0;
    ASSERT_EQ(server.Psql("CREATE DATABASE boards", &st, "postgres"), "");
    ASSERT_EQ(st, 0);
    uri = server.Uri("boards");
  }
  void TearDown() override {
    CloseHistoryStore();
    term.Tmux({"kill-server"});
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
  }
  // A board's watcher records `caller` on node 1 from `at`, a minute long.
  void Record(const char* board, int64_t id, const char* caller, double at) {
    std::vector<LeftOpenSession> left;
    double seen;
    std::string why;
    SetHistoryBoard(board);
    ASSERT_EQ(OpenHistoryStore(uri.c_str(), 1000, &left, &seen, &why), 0) << why;
    ASSERT_EQ(WriteHistoryOps({HistoryOpenOp(id, 1, at, 'D', false, caller, "SALEM"),
                               HistoryCloseOp(id, at + 60, 'D', 60, SESSION_LOGOFF)},
                              at + 60, &why),
              STORE_WRITTEN)
        << why;
    CloseHistoryStore();
  }
};

TEST_F(TermPg, OverlaysReadTheHistoryTheConfigNames) {
  const double now = double(time(nullptr));
  Record("north", 1, "NORTH CALLER", now - 7200);
  Record("south", 1, "SOUTH CALLER", now - 3600);
  ASSERT_EQ(mkdir((dir + "/kestrix2").c_str(), 0700), 0);
  // The password in the URI, to see it kept off the screen (the guide puts
  // it in ~/.pgpass).
  const std::string withPassword = "postgresql://kestrix:" + server.password() + "@127.0.0.1:" +
                                   std::to_string(server.port()) + "/boards";
  std::ofstream(dir + "/kestrix2/kestrix2.conf") << "history = " << withPassword << "\n";
  std::string env = "LANG=C.UTF-8";
  for (const auto& [k, v] : server.env()) env += " " + k + "='" + v + "'";
  term.Start(dir, {"--file", path}, 100, 24, env);
  ASSERT_TRUE(term.WaitForText("ON THE BOARD"));
  term.Keys({"l"});
  ASSERT_TRUE(term.WaitForText("SOUTH CALLER"));
  EXPECT_TRUE(Has(term.Screen(), "NORTH CALLER"));
  Record("north", 2, "LATE CALLER", now - 600);
  ASSERT_TRUE(term.WaitForText("LATE CALLER")) << "the overlay did not follow the watcher's commit";
  term.Keys({"Escape"});
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "Last callers"); }));
  term.Keys({"s"});
  ASSERT_TRUE(term.WaitForText("Calls 3 "));
  term.Keys({"Escape"});
  ASSERT_TRUE(term.WaitFor([](const std::string& s) { return !Has(s, "Statistics"); }));

  // The server away: the overlay says so, without the password, and
  // comes back with it.
  ASSERT_EQ(server.Stop(), "");
  term.Keys({"l"});
  ASSERT_TRUE(term.WaitForText("127.0.0.1"));
  EXPECT_FALSE(Has(term.Screen(), server.password()));
  ASSERT_EQ(server.Start(), "");
  ASSERT_TRUE(term.WaitForText("LATE CALLER", 40000));
  term.Keys({"Escape"});
  term.Keys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

}  // namespace
