// The whole program's costs, each beside the limit it is measured against
// in the same run:
// - the timer ticks of a round of the nodes (poll step, list item update,
//   repaint of the rows that changed) with 20, 48 and 65535 nodes, through
//   the real ClientWndProc and list box, offscreen: a tick costs one row's
//   repaint when its row is on screen and little more than the poll step
//   when it is not, so the round of 65535 nodes, nearly all off screen, is
//   the cheapest;
// - one list item update among 65535 when the widest line narrows and
//   widens in turn, against one that keeps its width;
// - start-up to a shown, filled list of 65535 nodes, and its peak resident
//   memory, against an empty Qt main window started the same way in a bare
//   Qt program (bench_bare_qt, which holds none of our code): the list
//   should cost no more than its text;
// - a tick whose polled row is visible, against repainting that one row;
//   a tick whose polled row is off screen, against the bare poll step;
// - start-up and peak memory of a bare Qt program showing the same 65535
//   lines in a uniform-row tree view over a minimal model (the floor a list
//   of that size costs in Qt);
// - the share of a core the program takes at the 1 ms interval with 65535
//   nodes;
// - an idle monitor: the loop's wake-ups and the thread's voluntary context
//   switches over a few seconds, against the timer ticks in that time,
//   offscreen and on a real X server (Xvfb) when one is installed.
#include <benchmark/benchmark.h>

#include "bench/bench_board.h"
#include "bench/bench_child.h"
#include "bench/ratio_reporter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QPaintEvent>
#include <QTimer>
#include <QTreeView>
#include <csignal>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/poller.h"
#include "core/usernet.h"
#include "pm/pm_internal.h"
#include "tests/pmtest/pmtest.h"
#include "resources/resources.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "tests/support/x_server.h"

namespace {

using namespace kxbench;

constexpr int32_t NO_REAL_TICKS = 600000;
// A list longer than the frame shows, so that every visible row holds a line
// and the vertical scroll bar narrows the view as it does for 65535 nodes.
constexpr int FULL_VIEW_NODES = 48;

// ---- Boards ----------------------------------------------------------------

std::string MakeBoard(int nodes, int32_t interval) {
  char tmpl[] = "/tmp/kxbench.XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  std::string dir = tmpl;
  std::string usernet = dir + "/usernet.dat";
  WriteBenchBoard(usernet, BenchBoardImage(unsigned(nodes), BenchDoorGameRecord));
  SettingsBlock b{};
  std::memcpy(b.usernetPath, usernet.c_str(), usernet.size());
  b.updateInterval = interval;
  b.windowPos.x = 20;
  b.windowPos.y = 30;
  b.windowPos.cx = FRAME_CX;
  b.windowPos.cy = FRAME_CY;
  uint8_t image[SETTINGS_FILE_SIZE];
  EncodeSettingsBlock(b, image);
  std::ofstream(dir + "/kestrix2.ini", std::ios::binary).write(reinterpret_cast<const char*>(image), sizeof image);
  return dir;
}

void RemoveBoard(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// ---- Hooks into the program ----------------------------------------------------
// The executable wraps the process priority call (the last one before the
// message loop) and the poll step (to count ticks).

std::function<void()> atLoopStart;
unsigned long pollSteps = 0;

}  // namespace

extern "C" APIRET __real__Z14DosSetPriorityjjij(ULONG, ULONG, LONG, ULONG);
extern "C" APIRET __wrap__Z14DosSetPriorityjjij(ULONG, ULONG, LONG, ULONG) {
  if (atLoopStart) QTimer::singleShot(0, atLoopStart);
  return NO_ERROR;
}
extern "C" int __real__Z12PollNextNodePiPc(int*, char*);
extern "C" int __wrap__Z12PollNextNodePiPc(int* index, char* line) {
  ++pollSteps;
  return __real__Z12PollNextNodePiPc(index, line);
}

namespace {

QAbstractItemView* ListView() {
  QWidget* w = pmtest::Widget(hwndNodeList);
  if (auto* v = qobject_cast<QAbstractItemView*>(w)) return v;
  return w ? w->findChild<QAbstractItemView*>() : nullptr;
}

// ---- Child processes: start-up and idle ------------------------------------------

// Waits, pumping, until the list has painted once with its lines in place.
void PumpUntilPainted(PaintCounter& counter) {
  for (int i = 0; i < 5000 && counter.paints == 0; ++i) {
    pmtest::Pump();
    usleep(200);
  }
}

int ChildKestrix(const char* dir) {
  if (chdir(dir) != 0) return 2;
  SetReportSink(nullptr);
  static PaintCounter counter;
  atLoopStart = [] {
    if (QAbstractItemView* v = ListView()) v->viewport()->installEventFilter(&counter);
    PumpUntilPainted(counter);
    Report("ready " + std::to_string(PeakRssKb()) + " " +
           std::to_string(LONGFROMMR(WinSendMsg(hwndNodeList, LM_QUERYITEMCOUNT, nullptr, nullptr))));
    _exit(0);
  };
  return KestrixMain();
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The program at the shortest interval the settings dialog accepts: the
// timer is re-armed at 1 ms the way a saved dialog does it, then the
// process's processor time over a window of seconds is taken.
int ChildBusy(const char* dir) {
  if (chdir(dir) != 0) return 2;
  SetReportSink(nullptr);
  atLoopStart = [] {
    settings.updateInterval = 1;
    timerArmed = 0;
    WinPostMsg(hwndClient, WM_NULL, nullptr, nullptr);
    static double cpu0, t0;
    static unsigned long polls0;
    QTimer::singleShot(200, [] {
      cpu0 = CpuSeconds();
      t0 = NowSeconds();
      polls0 = pollSteps;
      QTimer::singleShot(IDLE_WINDOW_MS / 2, [] {
        Report("busy " + std::to_string(CpuSeconds() - cpu0) + " " + std::to_string(NowSeconds() - t0) + " " +
               std::to_string(pollSteps - polls0));
        _exit(0);
      });
    });
  };
  return KestrixMain();
}

int ChildIdle(const char* dir) {
  if (chdir(dir) != 0) return 2;
  SetReportSink(nullptr);
  atLoopStart = [] {
    // A first tick so the timer runs, then the window of seconds.
    pmtest::Pump();
    static unsigned long wake0, polls0;
    static long switches0;
    static double t0;
    wake0 = pm::loopWakeups();
    polls0 = pollSteps;
    switches0 = VoluntarySwitches();
    t0 = NowSeconds();
    QTimer::singleShot(IDLE_WINDOW_MS, [] {
      Report("idle " + std::to_string(pm::loopWakeups() - wake0) + " " +
             std::to_string(VoluntarySwitches() - switches0) + " " + std::to_string(pollSteps - polls0) + " " +
             std::to_string(NowSeconds() - t0));
      _exit(0);
    });
  };
  return KestrixMain();
}

// A still board: every line has been polled once (a whole round sent
// straight to the client), so each tick reads a record as it was and sets
// its line to the text it already shows.
int ChildStill(const char* dir) {
  if (chdir(dir) != 0) return 2;
  SetReportSink(nullptr);
  atLoopStart = [] {
    pmtest::Pump();  // the list, built
    const LONG lines = LONGFROMMR(WinSendMsg(hwndNodeList, LM_QUERYITEMCOUNT, nullptr, nullptr));
    for (LONG i = 0; i < lines; ++i) WinSendMsg(hwndClient, WM_TIMER, MPFROMSHORT(0), nullptr);
    // The round's repaints and one tick of the timer go by first.
    QTimer::singleShot(IDLE_INTERVAL_MS + 50, [] { ReportXWindow([] { return pollSteps; }); });
  };
  return KestrixMain();
}

// Runs this executable again in a child mode; returns the child's report
// line and, in *seconds, the time from the fork to that report.
// A real X server for the idle count (tests/support): Xvfb on a display it
// picks itself, its cookie exported to the children, stopped however the
// run ends.
struct Xvfb {
  kxsession::XServer server;
  pid_t pid = -1;
  std::string display;
  Xvfb() {
    const std::string why = server.Start(kxsession::XOptions::Screen(1280, 1024, false));
    if (!why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return;
    }
    server.Export();
    display = server.display();
    pid = server.serverPid();
  }
};

std::string childPlatform = "offscreen";
std::string childDisplay;
pid_t childXServer = -1;

// In *cpuSeconds, when asked, the processor time the child used, all its
// threads, user and system: what load on the machine does not stretch.
std::string RunChild(const std::vector<std::string>& args, double* seconds, double* cpuSeconds = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const double start = NowSeconds();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    setenv("KX_BENCH_REPORT_FD", fd.c_str(), 1);
    setenv("QT_QPA_PLATFORM", childPlatform.c_str(), 1);
    if (!childDisplay.empty()) setenv("DISPLAY", childDisplay.c_str(), 1);
    if (childXServer > 0) setenv("KX_BENCH_XSERVER_PID", std::to_string(childXServer).c_str(), 1);
    // The floor's children (the empty window, the bare views) run in the
    // bare Qt program, which maps none of our libraries; the program's own
    // run in this executable.
    const bool floor = args[0] == "--child=empty" || args[0].rfind("--child=bare", 0) == 0;
    std::string exe = floor ? KX_BENCH_BARE_QT : "/proc/self/exe";
    std::vector<char*> argv;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  *seconds = NowSeconds() - start;
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (cpuSeconds)
    *cpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return line;
}

// ---- Benchmarks ---------------------------------------------------------------------

std::map<std::string, std::string> startupBoards;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Start-up to a shown, filled list: Kestrix/2 on a board of N nodes, the
// bare view of N lines made on demand, and the empty window, each a fresh
// process, taken in turn (the order turning each time) so that the load of
// the moment falls on all three alike. Time and peak memory are medians.
// Fifteen starts of each a run; the benchmark's repetitions (five unless
// the command line says otherwise) give the medians of their medians.
constexpr int STARTUP_RUNS = 15;

void BM_Startup(benchmark::State& state) {
  const int nodes = int(state.range(0));
  std::string dir = MakeBoard(nodes, NO_REAL_TICKS);
  std::vector<double> ms[3], cpu[3], kb[3];
  long lines = 0;
  const std::vector<std::string> modes[3] = {
      {"--child=kestrix", dir}, {"--child=bare", std::to_string(nodes), "made"}, {"--child=empty"}};
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const int which = (turn + k) % 3;
      double seconds = 0, cpuSeconds = 0;
      long rss = 0, shown = 0;
      std::string line = RunChild(modes[which], &seconds, &cpuSeconds);
      cpu[which].push_back(cpuSeconds * 1e3);
      if (std::sscanf(line.c_str(), "ready %ld %ld", &rss, &shown) != 2) state.SkipWithError(("child: " + line).c_str());
      ms[which].push_back(seconds * 1e3);
      kb[which].push_back(double(rss));
      if (which == 0) {
        lines = shown;
        state.SetIterationTime(seconds);
      }
    }
    ++turn;
  }
  state.counters["lines"] = double(lines);
  state.counters["kestrix_ms"] = Median(ms[0]);
  state.counters["bare_ms"] = Median(ms[1]);
  state.counters["empty_ms"] = Median(ms[2]);
  state.counters["ratio"] = Median(ms[0]) / Median(ms[1]);
  state.counters["kestrix_cpu_ms"] = Median(cpu[0]);
  state.counters["bare_cpu_ms"] = Median(cpu[1]);
  state.counters["cpu_ratio"] = Median(cpu[0]) / Median(cpu[1]);
  state.counters["kestrix_kb"] = Median(kb[0]);
  state.counters["bare_kb"] = Median(kb[1]);
  state.counters["empty_kb"] = Median(kb[2]);
  state.counters["rss_ratio"] = (Median(kb[0]) - Median(kb[2])) / (Median(kb[1]) - Median(kb[2]));
  state.counters["peak_ratio"] = Median(kb[0]) / Median(kb[1]);
  RemoveBoard(dir);
}
BENCHMARK(BM_Startup)->ArgName("nodes")->Arg(20)->Arg(1000)->Arg(65535)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(STARTUP_RUNS);

// The bare view holding its 65535 lines as strings, for the memory and time
// a view that holds its text costs.
void BM_StartupBareHeld(benchmark::State& state) {
  std::vector<double> ms, kb;
  for (auto _ : state) {
    double seconds = 0;
    long rss = 0, lines = 0;
    std::string line = RunChild({"--child=bare", "65535", "held"}, &seconds);
    if (std::sscanf(line.c_str(), "ready %ld %ld", &rss, &lines) != 2) state.SkipWithError(("child: " + line).c_str());
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1e3);
    kb.push_back(double(rss));
  }
  state.counters["median_ms"] = Median(ms);
  state.counters["peak_rss_kb"] = Median(kb);
}
BENCHMARK(BM_StartupBareHeld)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(STARTUP_RUNS);

void BM_BusyAt1ms(benchmark::State& state) {
  std::string dir = MakeBoard(65535, NO_REAL_TICKS);
  double cpu = 0, wall = 0;
  unsigned long ticks = 0;
  for (auto _ : state) {
    double seconds = 0;
    std::string line = RunChild({"--child=busy", dir}, &seconds);
    if (std::sscanf(line.c_str(), "busy %lf %lf %lu", &cpu, &wall, &ticks) != 3)
      state.SkipWithError(("child: " + line).c_str());
    state.SetIterationTime(wall);
  }
  state.counters["ticks"] = double(ticks);
  state.counters["core_share"] = wall > 0 ? cpu / wall : 0;
  state.counters["cpu_us_per_tick"] = ticks ? cpu / double(ticks) * 1e6 : 0;
  RemoveBoard(dir);
}
BENCHMARK(BM_BusyAt1ms)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

// Arg 0: offscreen; arg 1: a real X server (Xvfb, xcb).
void BM_IdleWakeups(benchmark::State& state) {
  std::unique_ptr<Xvfb> x;
  if (state.range(0) == 1) {
    x = std::make_unique<Xvfb>();
    if (x->display.empty()) {
      state.SkipWithError("no Xvfb");
      for (auto _ : state) {
      }
      return;
    }
    childPlatform = "xcb";
    childDisplay = x->display;
  }
  std::string dir = MakeBoard(20, IDLE_INTERVAL_MS);
  unsigned long wakeups = 0, ticks = 0;
  long switches = 0;
  double window = 0;
  for (auto _ : state) {
    double seconds = 0;
    std::string line = RunChild({"--child=idle", dir}, &seconds);
    if (std::sscanf(line.c_str(), "idle %lu %ld %lu %lf", &wakeups, &switches, &ticks, &window) != 4)
      state.SkipWithError(("child: " + line).c_str());
    state.SetIterationTime(window);
  }
  state.counters["ticks"] = double(ticks);
  state.counters["loop_wakeups"] = double(wakeups);
  state.counters["voluntary_switches"] = double(switches);
  state.counters["wakeups_per_tick"] = ticks ? double(wakeups) / double(ticks) : 0;
  state.counters["switches_per_tick"] = ticks ? double(switches) / double(ticks) : 0;
  childPlatform = "offscreen";
  childDisplay.clear();
  RemoveBoard(dir);
}
BENCHMARK(BM_IdleWakeups)->ArgName("xcb")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(1);

// The X server's wake-ups per tick on a still board of 20 nodes (Xvfb):
// Kestrix/2 at its 250 ms interval against the bare view of the same lines
// with a timer of the same period, five of each in turn, medians.
constexpr int XIDLE_RUNS = 5;

void BM_XServerWakeups(benchmark::State& state) {
  Xvfb x;
  if (x.display.empty()) {
    state.SkipWithError("no Xvfb");
    for (auto _ : state) {
    }
    return;
  }
  childPlatform = "xcb";
  childDisplay = x.display;
  childXServer = x.pid;
  std::string dir = MakeBoard(20, IDLE_INTERVAL_MS);
  std::vector<double> perTick[2], ownPerTick[2];
  double ticksSeen = 0;
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const int which = (turn + k) % 2;
      double seconds = 0, window = 0;
      long wakeups = 0, own = 0;
      unsigned long ticks = 0;
      std::string line =
          RunChild(which == 0 ? std::vector<std::string>{"--child=still", dir} : std::vector<std::string>{"--child=barestill", "20"},
                   &seconds);
      if (std::sscanf(line.c_str(), "xidle %ld %lu %lf %ld", &wakeups, &ticks, &window, &own) != 4 || ticks == 0) {
        state.SkipWithError(("child: " + line).c_str());
        break;
      }
      perTick[which].push_back(double(wakeups) / double(ticks));
      ownPerTick[which].push_back(double(own) / double(ticks));
      if (which == 0) {
        ticksSeen = double(ticks);
        state.SetIterationTime(window);
      }
    }
    ++turn;
  }
  state.counters["ticks"] = ticksSeen;
  state.counters["kestrix_per_tick"] = Median(perTick[0]);
  state.counters["bare_per_tick"] = Median(perTick[1]);
  state.counters["kestrix_switches_per_tick"] = Median(ownPerTick[0]);
  state.counters["bare_switches_per_tick"] = Median(ownPerTick[1]);
  childPlatform = "offscreen";
  childDisplay.clear();
  childXServer = -1;
  RemoveBoard(dir);
}
BENCHMARK(BM_XServerWakeups)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(XIDLE_RUNS)->Repetitions(1);

// In this process: the program's start-up steps up to the message loop,
// with the real client procedure, then the list build.
struct InProcessProgram {
  std::string dir, oldDir;
  PaintCounter counter;
  explicit InProcessProgram(int nodes) {
    dir = MakeBoard(nodes, NO_REAL_TICKS);
    char cwd[4096];
    oldDir = getcwd(cwd, sizeof cwd) ? cwd : "/";
    if (chdir(dir.c_str()) != 0) std::abort();
    SetReportSink(nullptr);
    PmBindResources(programResources, programResourceCount);
    hab = WinInitialize(0);
    hmq = WinCreateMsgQueue(hab, 0);
    WinRegisterClass(hab, PROGRAM_TITLE, ClientWndProc, 0, 0);
    std::memset(&settings, 0, sizeof settings);
    if (!LoadSettings()) std::abort();
    char path[SETTINGS_PATH_LEN];
    SettingsUsernetPath(path);
    if (OpenUsernetFile(path) != 0) std::abort();
    timerArmed = 1;
    ULONG flags = FCF_STANDARD;
    hwndFrame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, PROGRAM_TITLE, "", 0, NULLHANDLE, ID_MAINWND,
                                   &hwndClient);
    WinSetWindowPos(hwndFrame, HWND_TOP, 20, 30, FRAME_CX, FRAME_CY, SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE);
    ReadNodeFileHeader();
    pmtest::Pump();  // UM_INITLIST: the list and its first line
    if (QAbstractItemView* v = ListView()) v->viewport()->installEventFilter(&counter);
    for (int i = 0; i < 200; ++i) {
      pmtest::Pump();
      usleep(1000);
    }
  }
  ~InProcessProgram() {
    WinDestroyWindow(hwndFrame);
    hwndFrame = hwndClient = hwndNodeList = NULLHANDLE;
    CloseUsernetFile();
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    hmq = hab = NULLHANDLE;
    pmtest::Reset();
    if (chdir(oldDir.c_str()) != 0) std::abort();
    RemoveBoard(dir);
  }
};

// The board changes under every tick: before it, untimed, the line the
// tick will poll is set to another text of the same width (two unlike
// neighbouring bytes swapped), so the tick's own text replaces it as a
// host write would. Without this every tick after the first round would
// set a line as it already reads, which draws nothing (BM_TickStill).
void Unsettle(int row) {
  char text[POLL_LINE_MAX + 2];
  WinSendMsg(hwndNodeList, LM_QUERYITEMTEXT, MPFROM2SHORT(static_cast<SHORT>(row), sizeof text), MPFROMP(text));
  for (size_t i = 0; text[i] && text[i + 1]; ++i)
    if (text[i] != text[i + 1]) {
      std::swap(text[i], text[i + 1]);
      break;
    }
  WinSendMsg(hwndNodeList, LM_SETITEMTEXT, MPFROMSHORT(static_cast<SHORT>(row)), MPFROMP(text));
}

// The line index the next poll step reads.
int NextPolledRow() { return nextNode < 1 || nextNode > nodeFileHeader.nodeCount ? 0 : nextNode - 1; }

// One timed tick: the timer message and the repaint it asks for.
void TimedTick(benchmark::State& state) {
  const auto t0 = std::chrono::steady_clock::now();
  WinSendMsg(hwndClient, WM_TIMER, MPFROMSHORT(0), nullptr);
  pmtest::Pump();
  state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

void BM_Tick(benchmark::State& state) {
  InProcessProgram program(int(state.range(0)));
  const long paints0 = program.counter.paints, pixels0 = program.counter.pixels;
  QAbstractItemView* view = ListView();
  const double viewportPixels = view ? double(view->viewport()->width()) * view->viewport()->height() : 0;
  for (auto _ : state) {
    Unsettle(NextPolledRow());
    TimedTick(state);
  }
  const double ticks = double(state.iterations());
  // The rows a repaint draws: the lines that reach into the viewport.
  if (view && view->model() && view->model()->rowCount() > 0) {
    const int rowHeight = std::max(1, view->sizeHintForRow(0));
    const int shown = (view->viewport()->height() + rowHeight - 1) / rowHeight;
    state.counters["rows_drawn"] = double(std::min(shown, view->model()->rowCount()));
  }
  state.counters["paints_per_tick"] = double(program.counter.paints - paints0) / ticks;
  state.counters["painted_share_of_viewport"] =
      viewportPixels > 0 ? double(program.counter.pixels - pixels0) / ticks / viewportPixels : 0;
}
BENCHMARK(BM_Tick)->Arg(20)->Arg(FULL_VIEW_NODES)->Arg(65535)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A still board of 20 nodes, every line polled once already: each tick sets
// its line as it reads, which signals and paints nothing; against the poll
// step alone (BM_PollStepAlone), which is most of what is left.
void BM_TickStill(benchmark::State& state) {
  InProcessProgram program(20);
  for (int i = 0; i < 20; ++i) WinSendMsg(hwndClient, WM_TIMER, MPFROMSHORT(0), nullptr);
  pmtest::Pump();
  const long paints0 = program.counter.paints;
  for (auto _ : state) TimedTick(state);
  state.counters["paints_per_tick"] = double(program.counter.paints - paints0) / double(state.iterations());
}
BENCHMARK(BM_TickStill)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A tick whose polled row is on screen (row 5 of a list that fills the
// view), against repainting only that row's rectangle: the tick should
// cost that one row and little else.
constexpr int VISIBLE_ROW = 5;
constexpr int OFFSCREEN_ROW = 40000;

void BM_TickRow(benchmark::State& state) {
  const bool visible = state.range(0) != 0;
  InProcessProgram program(visible ? FULL_VIEW_NODES : 65535);
  const long paints0 = program.counter.paints;
  for (auto _ : state) {
    nextNode = (visible ? VISIBLE_ROW : OFFSCREEN_ROW) + 1;
    Unsettle(NextPolledRow());
    TimedTick(state);
  }
  state.counters["paints_per_tick"] = double(program.counter.paints - paints0) / double(state.iterations());
}
BENCHMARK(BM_TickRow)->ArgName("visible")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RepaintOneRow(benchmark::State& state) {
  InProcessProgram program(FULL_VIEW_NODES);
  // The row shows the polled line the tick draws, not its shorter placeholder.
  nextNode = VISIBLE_ROW + 1;
  WinSendMsg(hwndClient, WM_TIMER, MPFROMSHORT(0), nullptr);
  pmtest::Pump();
  QAbstractItemView* view = ListView();
  const QRect row = view->visualRect(view->model()->index(VISIBLE_ROW, 0));
  const QRect rect(0, row.top(), view->viewport()->width(), row.height());
  for (auto _ : state) {
    view->viewport()->update(rect);
    pmtest::Pump();
  }
}
BENCHMARK(BM_RepaintOneRow)->Unit(benchmark::kMicrosecond);

// The poll step alone on the 65535-node board, the floor of a tick whose
// row is off screen.
void BM_PollStepAlone(benchmark::State& state) {
  InProcessProgram program(65535);
  char line[POLL_LINE_MAX + 1];
  int index = -1;
  for (auto _ : state) {
    nextNode = OFFSCREEN_ROW + 1;
    benchmark::DoNotOptimize(PollNextNode(&index, line));
  }
}
BENCHMARK(BM_PollStepAlone)->Unit(benchmark::kMicrosecond);

// One LM_SETITEMTEXT in a list of 65535 nodes, without the repaint: a line
// changed to another of the same width, against the one widest line
// narrowing and widening in turn, which makes the list find its widest
// line again.
void BM_SetItemText(benchmark::State& state) {
  InProcessProgram program(65535);
  const bool widest = state.range(0) != 0;
  // Two long lines of one width (the same bytes, two swapped), and a short one.
  const std::string longLine = std::string(215, 'W') + "MN", sameWidth = std::string(215, 'W') + "NM";
  const std::string shortLine = "Node 1: short";
  // Off the view's first row, whose every change the view measures again
  // for its uniform row height, and off the visible rows.
  const USHORT row = 40000;
  WinSendMsg(hwndNodeList, LM_SETITEMTEXT, MPFROMSHORT(static_cast<SHORT>(row)), MPFROMP(longLine.c_str()));
  bool narrow = false;
  for (auto _ : state) {
    const std::string& text = !narrow ? (widest ? shortLine : sameWidth) : longLine;
    narrow = !narrow;
    WinSendMsg(hwndNodeList, LM_SETITEMTEXT, MPFROMSHORT(static_cast<SHORT>(row)), MPFROMP(text.c_str()));
  }
  pmtest::Pump();
}
BENCHMARK(BM_SetItemText)->ArgName("widest_changes")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);


double Counter(const benchmark::BenchmarkReporter::Run* r, const char* name) {
  auto it = r->counters.find(name);
  return it == r->counters.end() ? 0 : double(it->second);
}

}  // namespace

int main(int argc, char** argv) {
  // For counting a start's instructions outside the benchmark (see
  // bench/startup_instructions): makes a board of N nodes (and an update
  // interval in ms, if given) and prints its directory.
  if (argc >= 3 && std::strcmp(argv[1], "--make-board") == 0) {
    std::printf("%s\n", MakeBoard(std::atoi(argv[2]), argc >= 4 ? std::atoi(argv[3]) : NO_REAL_TICKS).c_str());
    return 0;
  }
  if (argc >= 2 && std::strncmp(argv[1], "--child=", 8) == 0) {
    const char* fd = std::getenv("KX_BENCH_REPORT_FD");
    reportFd = fd ? std::atoi(fd) : 1;
    const std::string mode = argv[1] + 8;
    if (mode == "kestrix" && argc >= 3) return ChildKestrix(argv[2]);
    if (mode == "idle" && argc >= 3) return ChildIdle(argv[2]);
    if (mode == "busy" && argc >= 3) return ChildBusy(argv[2]);
    if (mode == "still" && argc >= 3) return ChildStill(argv[2]);
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  std::vector<char*> args = WithRepetitions(argc, argv);
  int n = int(args.size()) - 1;
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const auto* tick20 = reporter.find("BM_Tick/20");
  const auto* tickFull = reporter.find("BM_Tick/" + std::to_string(FULL_VIEW_NODES));
  const auto* tickBig = reporter.find("BM_Tick/65535");
  if (tick20 && tickFull && tickBig)
    std::printf("round of ticks, mean tick: 20 nodes %.1f us (all on screen), %d nodes %.1f us (%.0f on screen), "
                "65535 nodes %.1f us (%.0f on screen)\n",
                tick20->GetAdjustedRealTime(), FULL_VIEW_NODES, tickFull->GetAdjustedRealTime(),
                Counter(tickFull, "rows_drawn"), tickBig->GetAdjustedRealTime(), Counter(tickBig, "rows_drawn"));
  const auto* setSame = reporter.find("BM_SetItemText/widest_changes:0");
  const auto* setWidest = reporter.find("BM_SetItemText/widest_changes:1");
  if (setSame && setWidest)
    std::printf("item update, widest line narrowing and widening / same width: %.2f (the column resize)\n",
                setWidest->GetAdjustedRealTime() / setSame->GetAdjustedRealTime());
  for (const char* nodes : {"20", "1000", "65535"})
    if (const auto* start = reporter.find(std::string("BM_Startup/nodes:") + nodes); start && !start->error_occurred)
      std::printf("start-up to a shown list, %s nodes (medians of %d starts, over the runs): %.1f ms / bare view "
                  "%.1f ms: %.2f; processor time %.1f ms / %.1f ms: %.2f (target 1.1)\n",
                  nodes, STARTUP_RUNS, Counter(start, "kestrix_ms"), Counter(start, "bare_ms"), Counter(start, "ratio"),
                  Counter(start, "kestrix_cpu_ms"), Counter(start, "bare_cpu_ms"), Counter(start, "cpu_ratio"));
  for (const char* nodes : {"20", "1000", "65535"})
    if (const auto* start = reporter.find(std::string("BM_Startup/nodes:") + nodes); start && !start->error_occurred)
      std::printf("peak memory at start-up, %s nodes: %.0f kB / the bare Qt program's view %.0f kB: %.2f (target "
                  "1.1); over the bare empty window (%.0f kB): %.0f kB / %.0f kB: %.2f\n",
                  nodes, Counter(start, "kestrix_kb"), Counter(start, "bare_kb"), Counter(start, "peak_ratio"),
                  Counter(start, "empty_kb"), Counter(start, "kestrix_kb") - Counter(start, "empty_kb"),
                  Counter(start, "bare_kb") - Counter(start, "empty_kb"), Counter(start, "rss_ratio"));
  const auto* start = reporter.find("BM_Startup/nodes:65535");
  if (start && !start->error_occurred) {
    const double empty = Counter(start, "empty_kb");
    const double ours = Counter(start, "kestrix_kb") - empty;
    if (const auto* held = reporter.find("BM_StartupBareHeld"))
      std::printf("  the bare view holding its text: %.1f ms, %.0f kB over the empty window; Kestrix/2 / it: "
                  "%.2f (time), %.2f (memory)\n",
                  Counter(held, "median_ms"), Counter(held, "peak_rss_kb") - empty,
                  Counter(start, "kestrix_ms") / Counter(held, "median_ms"),
                  ours / (Counter(held, "peak_rss_kb") - empty));
  }
  const auto* still = reporter.find("BM_TickStill");
  const auto* stepAlone = reporter.find("BM_PollStepAlone");
  if (still && stepAlone)
    std::printf("tick on a still board (20 nodes, nothing drawn): %.2f us / the poll step %.2f us: %.2f\n",
                still->GetAdjustedRealTime(), stepAlone->GetAdjustedRealTime(),
                still->GetAdjustedRealTime() / stepAlone->GetAdjustedRealTime());
  const auto* tickVisible = reporter.find("BM_TickRow/visible:1");
  const auto* tickOff = reporter.find("BM_TickRow/visible:0");
  const auto* oneRow = reporter.find("BM_RepaintOneRow");
  const auto* step = reporter.find("BM_PollStepAlone");
  if (tickVisible && oneRow)
    std::printf("tick, polled row visible / repaint of that one row: %.2f (target 1.5)\n",
                tickVisible->GetAdjustedRealTime() / oneRow->GetAdjustedRealTime());
  if (tickOff && step)
    std::printf("tick, polled row off screen / poll step: %.2f (target 2)\n",
                tickOff->GetAdjustedRealTime() / step->GetAdjustedRealTime());
  if (const auto* busy = reporter.find("BM_BusyAt1ms"))
    std::printf("1 ms interval, 65535 nodes: %.3f of a core (target 0.10), %.0f ticks\n", Counter(busy, "core_share"),
                Counter(busy, "ticks"));
  if (const auto* x = reporter.find("BM_XServerWakeups"); x && !x->error_occurred)
    std::printf("X server wake-ups per tick, still board of 20 nodes (Xvfb), medians of %d: %.2f / bare view with "
                "the same timer %.2f (target: at most its + 0.25); the client's own voluntary switches per tick "
                "%.2f / %.2f\n",
                XIDLE_RUNS, Counter(x, "kestrix_per_tick"), Counter(x, "bare_per_tick"),
                Counter(x, "kestrix_switches_per_tick"), Counter(x, "bare_switches_per_tick"));
  for (const char* name : {"BM_IdleWakeups/xcb:0", "BM_IdleWakeups/xcb:1"})
    if (const auto* idle = reporter.find(name); idle && !idle->error_occurred)
      std::printf("idle (%s): %.2f loop wake-ups and %.2f voluntary switches per tick (target 2: the timer's and one more)\n",
                  name[sizeof "BM_IdleWakeups/xcb:" - 1] == '1' ? "xcb, Xvfb" : "offscreen",
                  Counter(idle, "wakeups_per_tick"), Counter(idle, "switches_per_tick"));
  return 0;
}
