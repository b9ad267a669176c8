// Drives the real kestrix2-term in a terminal: a private tmux server per
// test (its own socket), keys sent as a user types them, the screen read
// back as text. Every wait is for a screen state, with a bound.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../core/usernet_fixture.h"
#include "tests/support/tmux_server.h"

namespace kxterm {

// Runs a program with arguments (no shell), returns its standard output;
// *status gets its exit status.
inline std::string Run(const std::vector<std::string>& argv, int* status = nullptr) {
  int out[2];
  if (pipe(out) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(out[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  // A tmux server started by the command keeps the pipe open for good, so
  // the output is what is in the pipe once the command has ended (a
  // screen's text fits the pipe's buffer many times over).
  int st = 0;
  waitpid(pid, &st, 0);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(out[0]);
  if (status) *status = st;
  return text;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> Lines(const std::string& screen) {
  std::vector<std::string> lines;
  std::stringstream s(screen);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

inline bool Has(const std::string& screen, const std::string& text) { return screen.find(text) != std::string::npos; }

// Whether any SGR sequence (ESC [ ... m) in a captured line sets `param`.
inline bool HasSgr(const std::string& line, int param) {
  for (size_t at = line.find("\x1b["); at != std::string::npos; at = line.find("\x1b[", at + 1)) {
    size_t end = line.find_first_not_of("0123456789;", at + 2);
    if (end == std::string::npos || line[end] != 'm') continue;
    std::stringstream params(line.substr(at + 2, end - at - 2));
    for (std::string p; std::getline(params, p, ';');)
      if (!p.empty() && std::stoi(p) == param) return true;
  }
  return false;
}

// The row of node n as the screen shows it ("" when it is not on screen).
inline std::string RowOf(const std::string& screen, int n) {
  std::string key = std::to_string(n) + "  ";
  for (const std::string& line : Lines(screen)) {
    size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos && start < 6 && line.compare(start, key.size(), key) == 0) return line;
  }
  return "";
}

class TermSession {
 public:
  // The terminal's tmux server (tests/support): the test's own, gone with
  // the session, or with the test process however that ends.
  TermSession() {
    const std::string why = tmux_.Start();
    if (!why.empty()) ADD_FAILURE() << why;
  }

  // Starts `args` (the monitor's command line after the program) in a
  // terminal of cols x rows in `dir`. A wrapper records the terminal's
  // settings before and after and the exit status, and writes a marker
  // first, so a test can see the screen it returns to.
  void Start(const std::string& dir, const std::vector<std::string>& args, int cols = 120, int rows = 30,
             const std::string& env = "") {
    dir_ = dir;
    std::string script = dir + "/run.sh";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "cd '" << dir << "'\n"
        // The sysop's own kestrix2.conf stays out: the test's is DIR/kestrix2/.
        << "export XDG_CONFIG_HOME='" << dir << "'\n"
        << "echo BEFORE-THE-MONITOR\n"
        << "stty -g > stty.before\n"
        << "trap 'true' INT QUIT\n"  // Ctrl+C in the terminal is the monitor's, not the wrapper's
        << env << " '" << KX_TERM_EXE << "'";
    for (const std::string& a : args) out << " '" << a << "'";
    out << " 2> stderr.txt\n"
        << "rc=$?\n"
        << "stty -g > stty.after\n"
        << "echo \"EXIT=$rc\"\n"
        << "exec sleep 600\n";
    out.close();
    chmod(script.c_str(), 0755);
    Tmux({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), script});
    Tmux({"set-option", "-g", "status", "off"});
  }

  std::string Tmux(const std::vector<std::string>& args, int* status = nullptr) { return tmux_.Run(args, status); }

  std::string Screen(bool escapes = false) {
    if (escapes) return Tmux({"capture-pane", "-p", "-e", "-t", "0"});
    return Tmux({"capture-pane", "-p", "-t", "0"});
  }

  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "0"};
    args.insert(args.end(), keys.begin(), keys.end());
    Tmux(args);
  }
  void Type(const std::string& text) { Tmux({"send-keys", "-t", "0", "-l", text}); }

  // Waits until the screen passes `ok`, at most `ms` (generous: the
  // sanitizer build on a loaded machine starts slowly); gives the last
  // screen seen either way (tests assert on what they needed).
  bool WaitFor(const std::function<bool(const std::string&)>& ok, int ms = 20000, std::string* last = nullptr) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string screen;
    for (;;) {
      screen = Screen();
      if (ok(screen)) break;
      if (std::chrono::steady_clock::now() > end) {
        if (last) *last = screen;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    if (last) *last = screen;
    return true;
  }
  bool WaitForText(const std::string& text, int ms = 20000) {
    std::string last;
    bool ok = WaitFor([&](const std::string& s) { return Has(s, text); }, ms, &last);
    if (!ok) ADD_FAILURE() << "never saw \"" << text << "\"; the screen was:\n" << last;
    return ok;
  }
  // The screen once it has stopped changing (two captures in a row alike),
  // so a check never looks at a half-drawn update.
  std::string SettledScreen(int ms = 5000) {
    std::string previous = Screen();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      std::string now = Screen();
      if (now == previous) return now;
      previous = now;
    }
    return previous;
  }

  // The monitor's exit status once the wrapper has printed it, -1 if it
  // does not end within `ms`.
  int WaitForExit(int ms = 20000) {
    std::string last;
    if (!WaitFor([](const std::string& s) { return Has(s, "EXIT="); }, ms, &last)) return -1;
    size_t at = last.find("EXIT=");
    return std::atoi(last.c_str() + at + 5);
  }

  // The monitor's process: the only child of the wrapper shell.
  pid_t MonitorPid() {
    std::string panePid = Tmux({"list-panes", "-t", "0", "-F", "#{pane_pid}"});
    int sh = std::atoi(panePid.c_str());
    std::string children = Slurp("/proc/" + std::to_string(sh) + "/task/" + std::to_string(sh) + "/children");
    return pid_t(std::atoi(children.c_str()));
  }

  // Whether the terminal shows its cursor (what cnorm and civis set), as
  // tmux keeps it for the pane.
  bool CursorVisible() { return Tmux({"display-message", "-p", "-t", "0", "#{cursor_flag}"}) == "1\n"; }

  // The bottom line of the screen.
  std::string BottomLine() {
    std::vector<std::string> lines = Lines(Screen());
    return lines.empty() ? "" : lines.back();
  }

  bool TerminalRestored() {
    std::string before = Slurp(dir_ + "/stty.before"), after = Slurp(dir_ + "/stty.after");
    return !before.empty() && before == after;
  }

 private:
  kxsession::TmuxServer tmux_;
  std::string dir_;
};

}  // namespace kxterm
