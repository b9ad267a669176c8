// The test session's own guarantees: a program stopped takes its group
// with it, a test process killed outright leaves no server behind, the X
// server takes only clients with the session's cookie, and the display
// held for "no server" is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_procs.h"
#include "tests/support/tmux_server.h"
#include "tests/support/x_server.h"

namespace {

using namespace std::chrono_literals;

// The processes of a process group, from /proc.
std::vector<pid_t> Members(pid_t group) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    const pid_t pid = pid_t(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string stat = kxsession::Slurp("/proc/" + std::to_string(pid) + "/stat");
    // pid (comm) state ppid pgrp ...
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group && state != 'Z')
      out.push_back(pid);
  }
  if (d) closedir(d);
  return out;
}

bool Gone(pid_t pid) {
  std::string stat = kxsession::Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

template <typename F>
bool Within(std::chrono::milliseconds bound, F done) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(TestSession, StopTakesWhatTheProgramStartedWithIt) {
  // A shell that ignores SIGTERM, with two children of its own.
  pid_t sh = kxsession::Spawn({"sh", "-c", "trap '' TERM; sleep 300 & sleep 300 & echo started; wait"});
  ASSERT_GT(sh, 0);
  ASSERT_TRUE(Within(kxsession::START_BOUND, [&] { return Members(sh).size() == 3; })) << Members(sh).size();
  const pid_t group = sh;
  EXPECT_EQ(kxsession::Stop(sh, 200ms), -1) << "it had to be killed";
  EXPECT_EQ(sh, -1);
  // SIGKILL is sent to all of them; each goes as soon as it is scheduled.
  EXPECT_TRUE(Within(30s, [&] { return Members(group).empty(); })) << Members(group).size() << " left";
}

TEST(TestSession, AKilledTestLeavesNoServerBehind) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t test = fork();
  if (test == 0) {
    close(fds[0]);
    kxsession::XServer x;
    kxsession::TmuxServer tmux;
    if (!x.Start().empty() || !tmux.Start().empty()) _exit(1);
    tmux.Run({"new-session", "-d", "sleep 300"});
    const std::string pane = tmux.Run({"list-panes", "-F", "#{pane_pid}"});
    const std::string pids = std::to_string(x.serverPid()) + " " + std::to_string(tmux.pid()) + " " + pane;
    (void)!write(fds[1], pids.data(), pids.size());
    close(fds[1]);
    pause();
    _exit(0);
  }
  close(fds[1]);
  const std::string line = kxsession::ReadLine(fds[0], test, kxsession::START_BOUND);
  close(fds[0]);
  pid_t xvfb = 0, server = 0, pane = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d", &xvfb, &server, &pane), 3) << "the session did not start: " << line;
  ASSERT_FALSE(Gone(xvfb));
  ASSERT_FALSE(Gone(pane));
  kill(test, SIGKILL);
  waitpid(test, nullptr, 0);
  EXPECT_TRUE(Within(30s, [&] { return Gone(xvfb); })) << "Xvfb outlived the test";
  EXPECT_TRUE(Within(30s, [&] { return Gone(server) && Gone(pane); })) << "the tmux server outlived the test";
  for (pid_t p : {xvfb, server, pane})
    if (!Gone(p)) kill(p, SIGKILL);  // what this failure left
}

TEST(TestSession, TheDisplayTakesOnlyTheSessionsClients) {
  kxsession::XServer x;
  ASSERT_EQ(x.Start(kxsession::XOptions::Screen(640, 480, false)), "");
  struct Case {
    const char* what;
    std::string authority;
    bool connects;
  } cases[] = {
      {"with the session's cookie", x.xauthority(), true},
      {"without a cookie", "/dev/null", false},
  };
  const char* saved = getenv("XAUTHORITY");
  for (const Case& c : cases) {
    setenv("XAUTHORITY", c.authority.c_str(), 1);
    xcb_connection_t* conn = xcb_connect(x.display().c_str(), nullptr);
    EXPECT_EQ(xcb_connection_has_error(conn) == 0, c.connects) << c.what;
    xcb_disconnect(conn);
  }
  if (saved) setenv("XAUTHORITY", saved, 1);
  else unsetenv("XAUTHORITY");

  // The number held for "nobody there" is refused, and Xvfb does not take it.
  const std::string none = kxsession::UnservedDisplay();
  ASSERT_FALSE(none.empty());
  xcb_connection_t* conn = xcb_connect(none.c_str(), nullptr);
  EXPECT_NE(xcb_connection_has_error(conn), 0);
  xcb_disconnect(conn);
  EXPECT_NE(x.display(), none);
}

}  // namespace
