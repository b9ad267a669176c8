// The programs' command lines as a user meets them: what --help, --version
// and a wrong word print where, their exit codes, the one line on stderr
// when no display can be opened, and that none of it leaves a file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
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

// Runs the program in an empty directory with stdout and stderr in files;
// with noDisplay, no variable names a display and Qt picks its own platform.
Outcome RunProgram(const char* exe, const std::vector<std::string>& args, bool noDisplay,
               const fs::path& dir) {
  Outcome r;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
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
const char* const NO_DISPLAY =
    "kestrix2: no display could be opened: DISPLAY \\(X11\\) or WAYLAND_DISPLAY \\(Wayland\\) "
    "must name a running display server\n";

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
      {KX_KESTRIX2, {"--version"}, true, 0, std::string("kestrix2 \\(Kestrix/2\\) 1\\.12\n") + STAMP, ""},
      {KX_KESTRIX2, {"--settings", "--version"}, true, 0, "kestrix2 \\(Kestrix/2\\)[\\s\\S]*", ""},
      {KX_KESTRIX2, {"--bogus"}, false, 2, "", "kestrix2: unknown option --bogus\n" + monitorUsage},
      {KX_KESTRIX2, {"usernet.dat"}, false, 2, "", "kestrix2: unexpected argument usernet.dat\n" + monitorUsage},
      {KX_KESTRIX2, {"--settings", "-x"}, false, 2, "", "kestrix2: unknown option -x\n" + monitorUsage},
      // No display: the beep, exit 1 and one line saying why.
      {KX_KESTRIX2, {}, true, 1, "", NO_DISPLAY},
      {KX_KESTRIX2, {"--settings"}, true, 1, "", NO_DISPLAY},
      {KX_HOST, {"--help"}, false, 0, hostUsage, ""},
      {KX_HOST, {"--version"}, false, 0, std::string("kestrix2-host \\(Kestrix/2\\) 1\\.12\n") + STAMP, ""},
      {KX_HOST, {"--bogus", "board.dat"}, false, 2, "", "kestrix2-host: unknown option --bogus\n" + hostUsage},
      {KX_TERM, {"--help"}, true, 0, termUsage, ""},
      {KX_TERM, {"--version"}, true, 0, std::string("kestrix2-term \\(Kestrix/2\\) 1\\.12\n") + STAMP, ""},
      {KX_TERM, {"--interval"}, true, 2, "", "kestrix2-term: --interval needs a value\n" + termUsage},
      {KX_TERM, {"--colour-me"}, true, 2, "", "kestrix2-term: unknown option --colour-me\n" + termUsage},
      // Without kestrix2.ini it must be told the file; it never writes one.
      {KX_TERM, {}, true, 1, "", "kestrix2-term: no kestrix2.ini in this directory: name the usernet file with --file PATH\n"},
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
