// The programs' command lines as a user meets them: what --help, --version
// and a wrong word print where, their exit codes, the one line on stderr
// when no display can be opened, and that none of it leaves a file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using Env = std::vector<std::pair<std::string, std::string>>;  // an empty value unsets

// Runs the program in an empty directory with stdout and stderr in files;
// with noDisplay, no variable names a display and Qt picks its own platform.
Outcome RunProgram(const char* exe, const std::vector<std::string>& args, bool noDisplay,
                   const fs::path& dir, const Env& env = {}) {
  Outcome r;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : env) {
      if (value.empty()) unsetenv(name.c_str());
      else setenv(name.c_str(), value.c_str(), 1);
    }
    int out = open("../stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open("../stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (noDisplay) {
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      unsetenv("QT_QPA_PLATFORM");
    }
    std::vector<char*> argv{const_cast<char*>(exe)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe, argv.data());
    _exit(127);
  }
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  r.out = Slurp(dir.parent_path() / "stdout.txt");
  r.err = Slurp(dir.parent_path() / "stderr.txt");
  return r;
}

const char* const STAMP = "Compiled [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}, at [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\n";
const char* const LICENCE = "Copyright \\(c\\) 2026 The Kestrix/2 developers\nLicense: MIT <https://opensource.org/licenses/MIT>\n";
const char* const NO_DISPLAY =
    "kestrix2: no display could be opened: DISPLAY \\(X11\\) or WAYLAND_DISPLAY \\(Wayland\\) "
    "must name a running display server\n";

// The two lines every program gives for a command line it cannot use.
std::string BadUsage(const std::string& program, const std::string& problem) {
  return program + ": " + problem + "\nTry '" + program + " --help' for more information\\.\n";
}

}  // namespace

TEST(CommandLine, AnswersExitCodesAndStreams) {
  struct Case {
    const char* exe;
    std::vector<std::string> args;
    bool noDisplay;
    int status;
    std::string out;  // whole-text patterns
    std::string err;
  };
  const std::string monitorUsage = "Usage: kestrix2 \\[--settings\\]\n[\\s\\S]*--version[\\s\\S]*";
  const std::string hostUsage = "Usage: kestrix2-host \\[OPTIONS\\] FILE\n[\\s\\S]*--version[\\s\\S]*";
  const std::string termUsage = "Usage: kestrix2-term \\[--file PATH\\][\\s\\S]*--version[\\s\\S]*";
  const Case cases[] = {
      {KX_KESTRIX2, {"--help"}, false, 0, monitorUsage, ""},
      {KX_KESTRIX2, {"-h"}, false, 0, monitorUsage, ""},
      // Answered before the window system: no display needed.
      {KX_KESTRIX2, {"--help"}, true, 0, monitorUsage, ""},
      {KX_KESTRIX2, {"--version"}, true, 0, std::string("kestrix2 \\(Kestrix/2\\) 1\\.12\n") + STAMP + LICENCE, ""},
      {KX_KESTRIX2, {"--settings", "--version"}, true, 0, "kestrix2 \\(Kestrix/2\\)[\\s\\S]*", ""},
      {KX_KESTRIX2, {"--bogus"}, false, 2, "", BadUsage("kestrix2", "unknown option --bogus")},
      {KX_KESTRIX2, {"usernet.dat"}, false, 2, "", BadUsage("kestrix2", "unexpected argument usernet.dat")},
      {KX_KESTRIX2, {"--settings", "-x"}, false, 2, "", BadUsage("kestrix2", "unknown option -x")},
      // "--" ends the options: the monitor goes on to start (and here finds
      // no display); what follows it is no option.
      {KX_KESTRIX2, {"--"}, true, 1, "", NO_DISPLAY},
      {KX_KESTRIX2, {"--settings", "--"}, true, 1, "", NO_DISPLAY},
      {KX_KESTRIX2, {"--", "--help"}, true, 2, "", BadUsage("kestrix2", "unexpected argument --help")},
      // No display: the beep, exit 1 and one line saying why.
      {KX_KESTRIX2, {}, true, 1, "", NO_DISPLAY},
      {KX_KESTRIX2, {"--settings"}, true, 1, "", NO_DISPLAY},
      {KX_HOST, {"--help"}, false, 0, hostUsage, ""},
      {KX_HOST, {"--version"}, false, 0, std::string("kestrix2-host \\(Kestrix/2\\) 1\\.12\n") + STAMP + LICENCE, ""},
      {KX_HOST, {"--bogus", "board.dat"}, false, 2, "", BadUsage("kestrix2-host", "unknown option --bogus")},
      {KX_HOST, {"--once"}, false, 2, "", BadUsage("kestrix2-host", "no usernet file given")},
      {KX_HOST, {"--rate", "0", "board.dat"}, false, 2, "",
       BadUsage("kestrix2-host", "--rate 0: give 0\\.001 to 1000 updates per second")},
      {KX_TERM, {"--help"}, true, 0, termUsage, ""},
      {KX_TERM, {"--version"}, true, 0, std::string("kestrix2-term \\(Kestrix/2\\) 1\\.12\n") + STAMP + LICENCE, ""},
      {KX_TERM, {"--interval"}, true, 2, "", BadUsage("kestrix2-term", "--interval needs a value")},
      {KX_TERM, {"--colour-me"}, true, 2, "", BadUsage("kestrix2-term", "unknown option --colour-me")},
      {KX_TERM, {"--", "board.dat"}, true, 2, "", BadUsage("kestrix2-term", "unexpected argument board\\.dat")},
      // Without kestrix2.ini it must be told the file; it never writes one.
      {KX_TERM, {}, true, 1, "", "kestrix2-term: no kestrix2.ini in this directory: name the usernet file with --file PATH\n"},
      {KX_TERM, {"--"}, true, 1, "", "kestrix2-term: no kestrix2.ini in this directory: name the usernet file with --file PATH\n"},
      // Output to a file is no terminal to draw on.
      {KX_TERM, {"--file", "/nonexistent/usernet.dat"}, true, 1, "",
       "kestrix2-term: needs a terminal on standard input and output\n"},
  };
  const fs::path base = fs::temp_directory_path() / ("kx-cli-" + std::to_string(getpid()));
  for (const Case& c : cases) {
    std::string name = fs::path(c.exe).filename().string();
    for (const std::string& a : c.args) name += " " + a;
    SCOPED_TRACE(name + (c.noDisplay ? " (no display)" : ""));
    fs::remove_all(base);
    fs::create_directories(base / "cwd");
    const Outcome r = RunProgram(c.exe, c.args, c.noDisplay, base / "cwd");
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << "stdout:\n" << r.out;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << "stderr:\n" << r.err;
    EXPECT_TRUE(fs::is_empty(base / "cwd")) << "the run left a file in its directory";
  }
  fs::remove_all(base);
}

namespace {

// Every program of the suite with its manual page docs/man/NAME.1. A new
// program joins the tests below by its entry in KX_PROGRAMS
// (tests/shell/CMakeLists.txt), which hands them over as NAME=PATH|...
struct Program {
  std::string name, exe;
};
std::vector<Program> Programs() {
  std::vector<Program> all;
  std::stringstream list(KX_PROGRAMS);
  for (std::string entry; std::getline(list, entry, '|');) {
    const size_t eq = entry.find('=');
    all.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
  }
  return all;
}

std::vector<std::string> Split(const std::string& text, const std::string& by) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t next; (next = text.find(by, at)) != std::string::npos; at = next + by.size())
    parts.push_back(text.substr(at, next - at));
  parts.push_back(text.substr(at));
  return parts;
}

// The options of a --help text: each line that starts, indented, with "-"
// names them in its first column ("  -h, --help   show..."), each with
// the name of its value ("--file PATH", or "--last [N]" for one that may
// be left out).
std::set<std::string> HelpOptions(const std::string& help) {
  std::set<std::string> options;
  // A value's name: NAME, [N], [ADDR:]PORT, or a choice such as on|off.
#define VALUE "(?:\\[?[A-Z][A-Z,]*\\]?|\\[[A-Z]+:\\][A-Z]+|[a-z]+(?:\\|[a-z]+)+)"
  static const std::regex line(
      "^ {1,8}(-[^ ]*(?: " VALUE ")?(?:, -[^ ]*(?: " VALUE ")?)*)(?:  .*)?$");
  std::stringstream in(help);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line))
      for (const std::string& option : Split(m[1], ", ")) options.insert(option);
  }
#undef VALUE
  return options;
}

// The options of a manual page: the tag after each .TP of its OPTIONS
// section (".BI \-\-file \" PATH\"", ".BR \-h \", \" \-\-help"), the font
// macros' words joined as roff joins them.
std::set<std::string> ManOptions(const std::string& page) {
  std::set<std::string> options;
  std::stringstream in(page);
  bool inOptions = false, tagNext = false;
  for (std::string text; std::getline(in, text);) {
    if (text.rfind(".SH", 0) == 0) {
      inOptions = text == ".SH OPTIONS";
      continue;
    }
    if (!inOptions) continue;
    if (text == ".TP") {
      tagNext = true;
      continue;
    }
    if (!tagNext) continue;
    tagNext = false;
    std::string tag;
    bool quoted = false;
    const size_t words = text.find(' ');
    for (size_t i = words == std::string::npos ? text.size() : words + 1; i < text.size(); ++i) {
      if (text[i] == '"') quoted = !quoted;
      else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '-') tag += '-', ++i;
      else if (text[i] == '\\' && i + 2 < text.size() && text[i + 1] == 'f') i += 2;  // a font change
      else if (text[i] != ' ' || quoted) tag += text[i];
    }
    for (const std::string& option : Split(tag, ", ")) options.insert(option);
  }
  return options;
}

std::string Join(const std::set<std::string>& items) {
  std::string all;
  for (const std::string& item : items) all += "[" + item + "] ";
  return all;
}

// Run with an empty home, XDG_CONFIG_HOME unset and the monitor on the
// PATH (the launcher's --version asks it), in an empty directory.
struct Sandbox {
  fs::path base = fs::temp_directory_path() / ("kx-cli-habits-" + std::to_string(getpid()));
  Sandbox() { fs::create_directories(base / "cwd"), fs::create_directories(base / "home"); }
  ~Sandbox() { fs::remove_all(base); }
  Outcome Run(const Program& p, const std::vector<std::string>& args) {
    const std::string path = fs::path(KX_KESTRIX2).parent_path().string() + ":" + getenv("PATH");
    return RunProgram(p.exe.c_str(), args, true, base / "cwd",
                      {{"HOME", (base / "home").string()}, {"XDG_CONFIG_HOME", ""}, {"PATH", path}});
  }
  bool Untouched() const { return fs::is_empty(base / "cwd") && fs::is_empty(base / "home"); }
};

// The descriptor a running program holds `path` on, once it has it (20 s
// at most); -1 when it never opened it.
int WaitForOpenFile(pid_t pid, const std::string& path) {
  auto held = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code lec;
      if (fs::read_symlink(e.path(), lec) == path) return std::stoi(e.path().filename().string());
    }
    return -1;
  };
  int fd = -1;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       (fd = held()) < 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fd;
}

// SIGTERM, and the end waited for (20 s at most, then SIGKILL and a failure).
void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  int wstatus = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       waitpid(pid, &wstatus, WNOHANG) != pid;) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "SIGTERM did not end it";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

// --help fits 79 columns, --version names the program, its release, build,
// copyright and licence, and a wrong option gets the same two lines from
// every program; none of it makes a file or a directory.
TEST(CommandLine, EveryProgramKeepsTheHabits) {
  const std::vector<Program> programs = Programs();
  ASSERT_GE(programs.size(), 4u);
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    Sandbox box;
    const Outcome help = box.Run(p, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_NE(help.out.find("Usage: " + p.name + " "), std::string::npos) << help.out;
    std::stringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;

    const Outcome version = box.Run(p, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex(p.name + " \\(Kestrix/2\\) 1\\.12\n" + STAMP + LICENCE)))
        << version.out;

    const Outcome wrong = box.Run(p, {"--no-such-option"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err, p.name + ": unknown option --no-such-option\nTry '" + p.name +
                             " --help' for more information.\n");
    EXPECT_TRUE(box.Untouched()) << "a run left a file in its directory or its home";
  }
}

// Started with standard output and error closed, the monitor's messages
// and the window system's warnings go nowhere. The board's file is the
// first it opens: were it standard error, they would land over its header.
TEST(CommandLine, ClosedStreamsNeverLandInTheBoardsFile) {
  Sandbox box;
  const fs::path dir = box.base / "cwd";
  const std::string board = (dir / "usernet.dat").string();
  ASSERT_EQ(RunProgram(KX_HOST, {"--create", "--nodes", "4", "--once", "--quiet", "--write-ini", dir.string(), board},
                       false, dir)
                .status,
            0);
  const std::string before = Slurp(board);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("HOME", (box.base / "home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    close(1);
    close(2);
    execl(KX_KESTRIX2, KX_KESTRIX2, static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  EXPECT_GT(WaitForOpenFile(pid, board), 2) << "the board's file is on a standard stream (-1: never opened)";
  Stop(pid);
  EXPECT_EQ(Slurp(board), before);
}

// Started with standard error alone closed (`2>&-`), every program runs
// with /dev/null there: otherwise the first file it opens (the board's, the
// history) takes the number, and its messages land in that file. The
// terminal monitor runs on a pseudo-terminal of its own.
TEST(CommandLine, OnlyStandardErrorClosedTakesNoFilesNumber) {
  Sandbox box;
  const fs::path dir = box.base / "cwd";
  const std::string board = (dir / "usernet.dat").string();
  ASSERT_EQ(RunProgram(KX_HOST, {"--create", "--nodes", "4", "--once", "--quiet", "--write-ini", dir.string(), board},
                       false, dir)
                .status,
            0);
  struct Case {
    const char* exe;
    std::vector<std::string> args;
    bool pty;
  } cases[] = {
      {KX_KESTRIX2, {}, false},
      {KX_TERM, {}, true},
      {KX_HOST, {"--rate", "5", "--duration", "60", board}, false},
      {KX_WATCH, {"--interval", "100", "--db", (box.base / "history.db").string()}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    int master = -1;
    if (c.pty) {
      master = posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(master, 0);
      ASSERT_EQ(grantpt(master), 0);
      ASSERT_EQ(unlockpt(master), 0);
    }
    const std::string slave = c.pty ? ptsname(master) : "";
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      setenv("HOME", (box.base / "home").c_str(), 1);
      setenv("TERM", "xterm", 1);
      unsetenv("XDG_CONFIG_HOME");
      unsetenv("XDG_STATE_HOME");
      if (c.pty) {
        setsid();
        int fd = open(slave.c_str(), O_RDWR);  // the controlling terminal
        if (fd < 0) _exit(125);
        winsize size{24, 80, 0, 0};
        ioctl(fd, TIOCSWINSZ, &size);
        dup2(fd, 0);
        dup2(fd, 1);
        if (fd > 1) close(fd);
      } else {
        int out = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        if (out > 1) close(out);
      }
      close(2);
      std::vector<char*> argv{const_cast<char*>(c.exe)};
      for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(c.exe, argv.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // The screen it draws is read away, so it never waits on a full terminal.
    std::thread drain;
    if (c.pty)
      drain = std::thread([master] {
        char buf[4096];
        while (read(master, buf, sizeof buf) > 0) {
        }
      });
    EXPECT_GE(WaitForOpenFile(pid, board), 0) << "the board's file was never opened";
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2", ec).string(), "/dev/null");
    Stop(pid);
    if (c.pty) {
      close(master);  // the reader's read ends (EIO once the terminal is gone)
      drain.join();
    }
  }
}

// What --help lists is what the manual page's OPTIONS section lists, with
// the same value names. "--", which ends the options, is told in prose.
TEST(CommandLine, HelpListsWhatTheManualPageLists) {
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    Sandbox box;
    const Outcome help = box.Run(p, {"--help"});
    ASSERT_EQ(help.status, 0);
    std::set<std::string> fromHelp = HelpOptions(help.out);
    std::set<std::string> fromMan = ManOptions(Slurp(fs::path(KX_MAN_DIR) / (p.name + ".1")));
    fromMan.erase("--");
    EXPECT_GE(fromHelp.size(), 3u) << help.out;
    EXPECT_EQ(Join(fromHelp), Join(fromMan));
  }
}
