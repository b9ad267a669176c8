// What the benchmarks' child processes share, and the bare Qt children
// themselves: the floor the program's start-up, memory and idle wake-ups
// are measured against. Qt and the system alone, none of the program's
// code, so that the bare program (bench_bare_qt) holds no library of ours.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <QAbstractListModel>
#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QPaintEvent>
#include <QTimer>
#include <QTreeView>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kxbench {

constexpr int IDLE_INTERVAL_MS = 250;
constexpr int IDLE_WINDOW_MS = 5000;
// The frame every run uses: about 28 rows of the list are visible.
constexpr int FRAME_CX = 900, FRAME_CY = 420;

// One number from a /proc status file ("VmHWM:", "voluntary_ctxt_switches:"),
// or -1 when it is not there.
inline long StatusField(const std::string& path, const char* field) {
  std::ifstream in(path);
  std::string key;
  while (in >> key) {
    long v;
    if (key == field && in >> v) return v;
  }
  return -1;
}

inline long PeakRssKb() { return StatusField("/proc/self/status", "VmHWM:"); }

inline long VoluntarySwitches() { return StatusField("/proc/thread-self/status", "voluntary_ctxt_switches:"); }

// Voluntary context switches of every thread of another process: for the
// X server, each one is a wake-up to serve a client.
inline long ProcessSwitches(pid_t pid) {
  long sum = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir(dir.c_str()), closedir);
  if (!tasks) return -1;
  while (const dirent* t = readdir(tasks.get())) {
    if (t->d_name[0] == '.') continue;
    const long v = StatusField(dir + "/" + t->d_name + "/status", "voluntary_ctxt_switches:");
    if (v > 0) sum += v;
  }
  return sum;
}

// The X server's pid, for a child that counts its wake-ups.
inline long XServerSwitches() {
  const char* pid = std::getenv("KX_BENCH_XSERVER_PID");
  return pid ? ProcessSwitches(pid_t(std::atol(pid))) : -1;
}

inline double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Counts what the list's viewport paints.
class PaintCounter : public QObject {
 public:
  long paints = 0;
  long pixels = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      ++paints;
      for (const QRect& r : static_cast<QPaintEvent*>(e)->region()) pixels += long(r.width()) * r.height();
    }
    return false;
  }
};

inline int reportFd = -1;

inline void Report(const std::string& s) {
  std::string l = s + "\n";
  if (write(reportFd, l.data(), l.size()) != ssize_t(l.size())) _exit(3);
}

// The X server's wake-ups over the window of seconds, the ticks in it and
// the voluntary switches of the client's own thread.
inline void ReportXWindow(const std::function<unsigned long()>& ticks) {
  static long x0, own0;
  static unsigned long ticks0;
  static double t0;
  static std::function<unsigned long()> count;
  count = ticks;
  x0 = XServerSwitches();
  own0 = VoluntarySwitches();
  ticks0 = count();
  t0 = NowSeconds();
  QTimer::singleShot(IDLE_WINDOW_MS, [] {
    Report("xidle " + std::to_string(XServerSwitches() - x0) + " " + std::to_string(count() - ticks0) + " " +
           std::to_string(NowSeconds() - t0) + " " + std::to_string(VoluntarySwitches() - own0));
    _exit(0);
  });
}

inline int ChildEmptyWindow() {
  int argc = 1;
  char name[] = "kestrix-bench";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QMainWindow w;
  w.resize(int(FRAME_CX), int(FRAME_CY));
  PaintCounter counter;
  w.installEventFilter(&counter);
  w.show();
  for (int i = 0; i < 5000 && counter.paints == 0; ++i) {
    QApplication::processEvents();
    usleep(200);
  }
  Report("ready " + std::to_string(PeakRssKb()) + " 0");
  _exit(0);
}

// The floor: the same 65535 placeholder lines in a uniform-row tree view
// over the most minimal model, which makes each line from its row number
// when asked and so holds no text at all; or (held) over the plainest
// model that holds them, one std::string a line.
class BareModel : public QAbstractListModel {
 public:
  int count = 0;
  std::vector<std::string> lines;  // empty: made on demand
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : count; }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    if (!lines.empty()) return QString::fromLatin1(lines[size_t(index.row())]);
    return QStringLiteral("Node %1: Initializing ListBox, please standby....").arg(index.row() + 1);
  }
};

inline int ChildBareView(int nodes, bool held) {
  int argc = 1;
  char name[] = "kestrix-bench";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QMainWindow w;
  w.resize(int(FRAME_CX), int(FRAME_CY));
  BareModel model;
  model.count = nodes;
  if (held) {
    model.lines.reserve(size_t(nodes));
    for (int n = 1; n <= nodes; ++n)
      model.lines.push_back("Node " + std::to_string(n) + ": Initializing ListBox, please standby....");
  }
  auto* view = new QTreeView;
  view->setUniformRowHeights(true);
  view->setHeaderHidden(true);
  view->setRootIsDecorated(false);
  view->setModel(&model);
  w.setCentralWidget(view);
  PaintCounter counter;
  view->viewport()->installEventFilter(&counter);
  w.show();
  for (int i = 0; i < 5000 && counter.paints == 0; ++i) {
    QApplication::processEvents();
    usleep(200);
  }
  Report("ready " + std::to_string(PeakRssKb()) + " " + std::to_string(model.rowCount({})));
  _exit(0);
}

// The bare view of the same lines with a timer of the same period, whose
// ticks change nothing.
inline int ChildBareStill(int nodes) {
  int argc = 1;
  char name[] = "kestrix-bench";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QMainWindow w;
  w.resize(int(FRAME_CX), int(FRAME_CY));
  BareModel model;
  model.count = nodes;
  auto* view = new QTreeView;
  view->setUniformRowHeights(true);
  view->setHeaderHidden(true);
  view->setRootIsDecorated(false);
  view->setModel(&model);
  w.setCentralWidget(view);
  w.show();
  static unsigned long ticks = 0;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [] { ++ticks; });
  timer.start(IDLE_INTERVAL_MS);
  QTimer::singleShot(IDLE_INTERVAL_MS + 50, [] { ReportXWindow([] { return ticks; }); });
  return app.exec();
}

}  // namespace kxbench
