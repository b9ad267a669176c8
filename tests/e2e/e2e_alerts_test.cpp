// The window's alerts end to end: the real kestrix2 under its own Xvfb, on a
// private session bus (dbus-daemon of the test's own, with no services to
// start) where a stand-in notification service records every Notify call
// and chooses actions as an operator would. What is judged is what reaches
// the desktop: the calls on the bus, the windows on the X server, the X
// bell and the attention requests sent to the window manager, and what
// the alert command was given. Beside the simulator the terminal monitor
// runs too, in tmux, and both are judged against the simulator's log.
#include <gtest/gtest.h>

// Qt before Xlib, whose macros (Status, Bool) break Qt's headers.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/usernet_fixture.h"
#include "tests/support/tmux_server.h"
#include "tests/support/x_environment.h"

#if !defined(KX_KESTRIX2) || !defined(KX_XVFB) || !defined(KX_XDOTOOL) || !defined(KX_DBUS_DAEMON) || \
    !defined(KX_NOTIFY_STANDIN) || !defined(KX_TERM_EXE) || !defined(KX_HOST_EXE)
#error "the build names the programs under test, the simulator, Xvfb, xdotool, dbus-daemon and the stand-in service"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string display;

// The executable's X server (tests/support). The cases bring their own
// buses, or none: the session has no bus of its own to fall back on.
class Xvfb : public kxsession::XServerEnvironment {
 public:
  Xvfb() : kxsession::XServerEnvironment(kxsession::XOptions::Screen(1024, 768, false)) {}
  void SetUp() override {
    kxsession::XServerEnvironment::SetUp();
    display = server().display();
  }
};
[[maybe_unused]] const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new Xvfb);

template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[256];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Visible windows with exactly this title.
std::vector<std::string> Windows(const std::string& title) {
  std::istringstream in(Shell(std::string(KX_XDOTOOL) + " search --onlyvisible --name '^" + title + "$'"));
  std::vector<std::string> ids;
  for (std::string id; std::getline(in, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t Spawn(const std::vector<std::string>& argv, const kxsession::Env& env, const fs::path& cwd,
            const fs::path& errFile, int stdinFd = -1, int keepFd = -1) {
  kxsession::SpawnOptions o;
  o.env = env, o.cwd = cwd.string(), o.errFile = errFile.string(), o.stdinFd = stdinFd;
  if (keepFd >= 0) o.keepFds.push_back(keepFd);
  return kxsession::Spawn(argv, o);
}

void Stop(pid_t& pid) { kxsession::Stop(pid); }

// A session bus of the test's own. Its configuration names no service
// directories, so nothing is started on demand: the stand-in is the only
// notification service there is, and without it there is none.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) {
    const fs::path conf = dir / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir=" << dir.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = Spawn({KX_DBUS_DAEMON, "--config-file=" + conf.string(), "--nofork",
                  "--print-address=" + std::to_string(fds[1])},
                 {}, dir, dir / "bus.err", -1, fds[1]);
    close(fds[1]);
    address_ = kxsession::ReadLine(fds[0], pid_, kxsession::START_BOUND);
    close(fds[0]);
    if (address_.empty())
      ADD_FAILURE() << kxsession::NotStarted("dbus-daemon (its address)", pid_, (dir / "bus.err").string(),
                                          kxsession::START_BOUND);
  }
  ~PrivateBus() { Stop(pid_); }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// The stand-in service: its log holds one JSON object a line.
class StandIn {
 public:
  StandIn(const std::string& bus, const fs::path& dir) : log_(dir / "notify.log"), err_(dir / "standin.err") {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = Spawn({KX_NOTIFY_STANDIN, log_.string()}, {{"DBUS_SESSION_BUS_ADDRESS", bus}}, dir,
                 dir / "standin.err", fds[0]);
    close(fds[0]);
    commands_ = fds[1];
  }
  ~StandIn() {
    if (commands_ >= 0) close(commands_);
    Stop(pid_);
  }
  // Whether it has taken its name on the bus; says why not when it has not.
  bool WaitReady() {
    if (WaitFor([&] { return Slurp(log_).find("\"ready\":true") != std::string::npos; }, kxsession::START_BOUND))
      return true;
    ADD_FAILURE() << kxsession::NotStarted("the stand-in notification service", pid_, err_.string(), kxsession::START_BOUND);
    return false;
  }
  std::vector<QJsonObject> Notifies() {
    std::vector<QJsonObject> out;
    std::istringstream in(Slurp(log_));
    for (std::string line; std::getline(in, line);) {
      const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
      if (o.value("call").toString() == "Notify") out.push_back(o);
    }
    return out;
  }
  std::vector<QJsonObject> NotifiesWithSummary(const QString& summary) {
    std::vector<QJsonObject> out;
    for (const QJsonObject& o : Notifies())
      if (o.value("summary").toString() == summary) out.push_back(o);
    return out;
  }
  void Send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(write(commands_, l.data(), l.size()), ssize_t(l.size()));
  }

 private:
  fs::path log_, err_;
  pid_t pid_ = -1;
  int commands_ = -1;
};

// What reaches the X server besides the windows: each ring of the bell
// (XKB bell notifications) and each request to the window manager to add
// "demands attention" to a window's state.
class XWatch {
 public:
  XWatch() {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    int opcode, err, major = XkbMajorVersion, minor = XkbMinorVersion;
    XkbQueryExtension(d_, &opcode, &xkbEvent_, &err, &major, &minor);
    XkbSelectEvents(d_, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
    XSelectInput(d_, DefaultRootWindow(d_), StructureNotifyMask | SubstructureNotifyMask);
    state_ = XInternAtom(d_, "_NET_WM_STATE", False);
    attention_ = XInternAtom(d_, "_NET_WM_STATE_DEMANDS_ATTENTION", False);
    XSync(d_, False);
  }
  ~XWatch() {
    if (d_) XCloseDisplay(d_);
  }
  int bells() { return Drain(), bells_; }
  int attentionRequests() { return Drain(), attention_requests_; }
  // A window of the test's own takes the input focus, as another program
  // would: the monitor is then not the window the operator looks at.
  void FocusElsewhere() {
    Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 50, 50, 0, 0, 0);
    XMapWindow(d_, w);
    XSync(d_, False);
    WaitFor([&] {
      XWindowAttributes a;
      XGetWindowAttributes(d_, w, &a);
      return a.map_state == IsViewable;
    });
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    XSync(d_, False);
  }

 private:
  void Drain() {
    XSync(d_, False);
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == xkbEvent_ && reinterpret_cast<XkbEvent*>(&e)->any.xkb_type == XkbBellNotify) ++bells_;
      if (e.type == ClientMessage && e.xclient.message_type == state_ && e.xclient.data.l[0] == 1 &&
          (Atom(e.xclient.data.l[1]) == attention_ || Atom(e.xclient.data.l[2]) == attention_))
        ++attention_requests_;
    }
  }
  Display* d_ = nullptr;
  int xkbEvent_ = -1;
  Atom state_ = 0, attention_ = 0;
  int bells_ = 0, attention_requests_ = 0;
};

// A board, an ini for it (100 ms ticks), kestrix2.conf with
// the given lines, and the alert command that records its arguments.
class AlertsRun : public ::testing::Test {
 protected:
  fs::path dir, board;
  unsigned nodes = 0;
  pid_t kestrix = -1;

  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "kx-alerts-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir = t;
    board = dir / "usernet.dat";
    fs::create_directories(dir / "kestrix2");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    std::ofstream(dir / "alert.sh") << "#!/bin/sh\n"
                                       "line=$(printf '%s|' \"$@\")\n"
                                       "printf '%s\\n' \"$line\" >> \"$(dirname \"$0\")/commands.txt\"\n";
    fs::permissions(dir / "alert.sh", fs::perms::owner_all);
    SettingsBlock s{};
    std::memcpy(s.usernetPath, board.c_str(), board.string().size());
    s.updateInterval = 100;
    s.windowPos.x = 20, s.windowPos.y = 300, s.windowPos.cx = 700, s.windowPos.cy = 200;
    std::vector<uint8_t> bytes(SETTINGS_FILE_SIZE);
    EncodeSettingsBlock(s, bytes.data());
    kxtest::WriteAll((dir / "kestrix2.ini").string(), bytes);
  }
  void TearDown() override {
    Stop(kestrix);
    if (getenv("KX_KEEP")) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Board(const std::vector<NodeRecord>& records) {
    nodes = unsigned(records.size());
    kxtest::WriteAll(board.string(), kxtest::UsernetImage(152, uint16_t(nodes), records));
  }
  void Conf(const std::string& lines) { std::ofstream(dir / "kestrix2" / "kestrix2.conf") << lines; }
  // The host's write of one record, in place.
  void SetNode(int n, const NodeRecord& r) {
    uint8_t bytes[NODE_RECORD_SIZE];
    EncodeNodeRecord(r, bytes);
    std::fstream f(board, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(RecordOffsetFor(nodes, unsigned(n)));
    f.write(reinterpret_cast<char*>(bytes), NODE_RECORD_SIZE);
  }
  NodeRecord ReadNode(int n) {
    std::vector<uint8_t> bytes = kxtest::ReadAll(board.string());
    NodeRecord r{};
    DecodeNodeRecord(bytes.data() + RecordOffsetFor(nodes, unsigned(n)), &r);
    return r;
  }
  void Start(const std::string& busAddress) {
    kestrix = Spawn({KX_KESTRIX2},
                    {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display}, {"XDG_CONFIG_HOME", dir.string()},
                     {"XDG_RUNTIME_DIR", (dir / "run").string()}, {"DBUS_SESSION_BUS_ADDRESS", busAddress}},
                    dir, dir / "stderr.txt");
    ASSERT_TRUE(WaitFor([] { return Windows("Kestrix/2 v1\\.12").size() == 1; }, kxsession::START_BOUND))
        << kxsession::NotStarted("kestrix2 (its main window)", kestrix, (dir / "stderr.txt").string(),
                              kxsession::START_BOUND);
  }
  bool Running() { return kestrix > 0 && waitpid(kestrix, nullptr, WNOHANG) == 0; }
  std::string Commands() { return Slurp(dir / "commands.txt"); }
};

using kxtest::MakeRecord;

const QString PAGE_1 = "Node 1 is paging the sysop", PAGE_2 = "Node 2 is paging the sysop",
              PAGE_3 = "Node 3 is paging the sysop", LOGON_3 = "Node 3 has a new caller";

// Nodes 1 and 3 page from the start, node 2 starts paging, node 3 then
// takes two callers in turn (logon alerts on). Each page is one Notify however long
// it lasts, with the texts and hints a desktop needs; node 3's second
// caller replaces its first notification in place; "Edit node" on node 2's
// opens node 2's edit dialog, whose OK writes node 2.
TEST_F(AlertsRun, PageNotifiesOnceAndItsActionEditsThatNode) {
  Board({MakeRecord('P', "MARY SMITH", "RIVERSIDE"), MakeRecord('D', "JOHN DOE", "SPRINGFIELD"),
         MakeRecord('P')});
  Conf("[alerts]\nlogon = on\ncommand = " + (dir / "alert.sh").string() + "\n");
  PrivateBus bus(dir);
  ASSERT_FALSE(bus.address().empty());
  StandIn service(bus.address(), dir);
  ASSERT_TRUE(service.WaitReady());
  Start(bus.address());

  // Already paging when the monitor started: their pages, once each, from
  // the alerts' first pass over every node.
  ASSERT_TRUE(WaitFor([&] { return service.NotifiesWithSummary(PAGE_3).size() == 1; }));
  ASSERT_EQ(service.NotifiesWithSummary(PAGE_1).size(), 1u);
  SetNode(2, MakeRecord('P', "JOHN DOE", "SPRINGFIELD", "PAGING THE SYSOP"));
  ASSERT_TRUE(WaitFor([&] { return service.NotifiesWithSummary(PAGE_2).size() == 1; }));
  const QJsonObject page = service.NotifiesWithSummary(PAGE_2)[0];
  EXPECT_EQ(page.value("app").toString(), "Kestrix/2");
  EXPECT_EQ(page.value("body").toString(), "JOHN DOE, SPRINGFIELD");
  EXPECT_EQ(page.value("icon").toString(), "kestrix2");
  EXPECT_EQ(page.value("replaces").toInt(), 0);
  EXPECT_EQ(page.value("actions").toArray(), (QJsonArray{"default", "", "edit", "Edit node"}));
  const QJsonObject hints = page.value("hints").toObject();
  EXPECT_EQ(hints.value("urgency"), QJsonObject({{"byte", 2}}));
  EXPECT_EQ(hints.value("sound-name").toString(), "message-new-instant");
  EXPECT_EQ(hints.value("desktop-entry").toString(), "org.kestrix2.Kestrix2");

  // Two callers in turn on node 3, node 2 still paging. The first one
  // replaces node 3's page in place.
  SetNode(3, MakeRecord('O', "NIGHT OWL", "SALEM"));
  ASSERT_TRUE(WaitFor([&] { return service.NotifiesWithSummary(LOGON_3).size() == 1; }));
  SetNode(3, MakeRecord('O', "RAJ PATEL", "OXFORD"));
  ASSERT_TRUE(WaitFor([&] { return service.NotifiesWithSummary(LOGON_3).size() == 2; }));
  const std::vector<QJsonObject> logons = service.NotifiesWithSummary(LOGON_3);
  EXPECT_EQ(logons[0].value("replaces").toInt(), service.NotifiesWithSummary(PAGE_3)[0].value("id").toInt());
  EXPECT_EQ(logons[1].value("replaces").toInt(), logons[0].value("id").toInt()) << "replaced in place";
  EXPECT_EQ(logons[1].value("body").toString(), "RAJ PATEL, OXFORD");
  EXPECT_EQ(logons[1].value("hints").toObject().value("urgency"), QJsonObject({{"byte", 1}}));
  EXPECT_FALSE(logons[1].value("hints").toObject().contains("sound-name"));
  EXPECT_EQ(service.NotifiesWithSummary(PAGE_1).size(), 1u);
  EXPECT_EQ(service.NotifiesWithSummary(PAGE_2).size(), 1u) << "one page while the node stays paging";

  // The command ran for each alert, with the board's texts.
  ASSERT_TRUE(WaitFor([&] { return Commands().find("RAJ PATEL") != std::string::npos; }));
  EXPECT_NE(Commands().find("page|1|Paging SysOp|MARY SMITH|RIVERSIDE|\n"), std::string::npos) << Commands();
  EXPECT_NE(Commands().find("page|2|Paging SysOp|JOHN DOE|SPRINGFIELD|\n"), std::string::npos) << Commands();
  EXPECT_NE(Commands().find("logon|3|User Login|NIGHT OWL|SALEM|\n"), std::string::npos) << Commands();

  // The operator chooses "Edit node" on node 2's notification.
  ASSERT_TRUE(Windows("Kestrix/2 Node Edit").empty());
  service.Send("invoke " + std::to_string(page.value("id").toInt()) + " edit");
  ASSERT_TRUE(WaitFor([] { return Windows("Kestrix/2 Node Edit").size() == 1; }));
  const NodeRecord before = ReadNode(2);
  const std::string dialog = Windows("Kestrix/2 Node Edit")[0];
  Shell(std::string(KX_XDOTOOL) + " windowfocus --sync " + dialog + " key --clearmodifiers Return");
  ASSERT_TRUE(WaitFor([] { return Windows("Kestrix/2 Node Edit").empty(); }));
  const NodeRecord after = ReadNode(2);
  EXPECT_NE(after.lastUpdate, before.lastUpdate) << "OK wrote node 2";
  EXPECT_EQ(std::string(after.name, 8), "JOHN DOE");
  EXPECT_EQ(ReadNode(1).lastUpdate, 0);
  EXPECT_EQ(ReadNode(3).lastUpdate, 0);
  EXPECT_TRUE(Running());
}

// With no notification service (none on the bus, or no bus at all) a page
// rings the bell once and, while the operator is in another window, asks
// the window manager for attention; no box comes up and the polling goes
// on. The monitor learns that it lost the focus a moment after the X
// server says so, so nodes page in turn until one page has asked for
// attention; each of them rings the bell once. That moment is longer on a
// loaded machine: the board has nodes enough for many pages before it.
TEST_F(AlertsRun, WithoutAServiceAttentionAndOneBeep) {
  constexpr int NODES = 24;
  for (bool withBus : {true, false}) {
    SCOPED_TRACE(withBus ? "a bus without a notification service" : "no bus at all");
    Board(std::vector<NodeRecord>(NODES, MakeRecord('D', "MARY SMITH")));
    std::optional<PrivateBus> bus;
    if (withBus) bus.emplace(dir);
    Start(withBus ? bus->address() : "unix:path=" + (dir / "no-bus").string());
    XWatch x;
    x.FocusElsewhere();
    const int bells = x.bells(), requests = x.attentionRequests();

    int pages = 0;
    for (int n = 2; n <= NODES && x.attentionRequests() == requests; ++n) {
      SetNode(n, MakeRecord('P', "JOHN DOE"));
      ++pages;
      ASSERT_TRUE(WaitFor([&] { return x.bells() == bells + pages; })) << "page " << pages;
    }
    EXPECT_EQ(x.attentionRequests(), requests + 1);
    EXPECT_EQ(Windows("Kestrix/2 v1\\.12").size(), 1u) << "no message box";
    EXPECT_TRUE(Running());
    Stop(kestrix);
    EXPECT_EQ(x.bells(), bells + pages) << "one beep per page";
  }
}

}  // namespace

// ---- Beside the simulator ------------------------------------------------------

// One line of kestrix2-host's log, stamped by the test as it came: which
// node, its status and caller.
struct LogLine {
  double at;
  unsigned node;
  std::string status, caller;
};

// The simulator, its log read on a pipe and stamped line by line on the
// wall clock the alert commands stamp their runs with.
class PlayingHost {
 public:
  PlayingHost(const std::vector<std::string>& argv, const fs::path& errFile) {
    int fds[2];
    if (pipe(fds) != 0) return;
    kxsession::SpawnOptions o;
    o.errFile = errFile.string();
    o.keepFds.push_back(fds[1]);
    // The host writes its log to standard output: the pipe, through a
    // shell that only moves it there.
    std::string command = "exec";
    for (const std::string& a : argv) command += " '" + a + "'";
    command += " >&" + std::to_string(fds[1]);
    pid_ = kxsession::Spawn({"/bin/sh", "-c", command}, o);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      // Stamped as soon as a line comes, also on a loaded machine: the
      // reader is woken before the programs it judges, where the system
      // lets a test do that (CI runs as root); elsewhere it goes on as it is.
      sched_param fifo{};
      fifo.sched_priority = 1;
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
      std::string pending;
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        const double at = WallNow();
        pending.append(buf, size_t(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) Take(at, pending.substr(0, nl));
      }
      close(fd);
    });
  }
  ~PlayingHost() {
    kxsession::Stop(pid_);
    if (reader_.joinable()) reader_.join();
  }
  bool Running() { return kxsession::Running(pid_); }
  std::vector<LogLine> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  std::string Raw() {
    std::lock_guard<std::mutex> hold(lock_);
    return raw_;
  }
  static double WallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

 private:
  // "12:00:01 Node 3: In DOOR, JOHN DOE, SPRINGFIELD, ..."
  void Take(double at, const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    raw_ += line + "\n";
    const size_t node = line.find(" Node ");
    if (node != 8) return;
    const size_t colon = line.find(": ", node);
    const size_t comma = line.find(", ", colon);
    const size_t comma2 = comma == std::string::npos ? comma : line.find(", ", comma + 2);
    if (colon == std::string::npos || comma2 == std::string::npos) return;
    lines_.push_back(LogLine{at, unsigned(std::stoul(line.substr(node + 6, colon - node - 6))),
                             line.substr(colon + 2, comma - colon - 2), line.substr(comma + 2, comma2 - comma - 2)});
  }
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::vector<LogLine> lines_;
  std::string raw_;
};

// One run of the alert command: "TIME|EVENT|NODE|STATUS|CALLER|CITY|".
struct AlertRunLine {
  double at;
  std::string event;
  unsigned node;
  std::string caller;
};
std::vector<AlertRunLine> AlertRuns(const std::string& text) {
  std::vector<AlertRunLine> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '|');) f.push_back(x);
    if (f.size() < 5) continue;
    out.push_back(AlertRunLine{std::stod(f[0]), f[1], unsigned(std::stoul(f[2])), f[4]});
  }
  return out;
}

bool CallerOnIn(const std::string& status, const std::string& caller) {
  return !caller.empty() && status != "NoCaller (clear)" && status != "Node Offline";
}

// What a node did over the run, from the log: its page episodes, and each
// time it went offline with what it showed before.
struct PageEpisode {
  double from, to;
  int alerts = 0;
  int parts = 1;  // pages with a pause too short to be seen between them
};
struct OfflineStep {
  double at, until;     // down from, to
  bool callerWasOn;     // the state before it had a caller on
  double beforeSince;   // since when that state stood
  std::string lastCaller;  // the caller of the last state with one on
  int alerts = 0;
};
struct NodeStory {
  std::vector<PageEpisode> pages;
  std::vector<OfflineStep> offline;
};

// Judges one front end's alert runs against the log: every page of a
// second or more alerted exactly once (pages with less than a second
// between them at least once, at most once each), no alert
// outside a page; an offline alert only where a caller was on at the last
// state that stood a second or more, naming that caller; every caller
// dropped (on a second or more before, the node down a second or more
// after) alerted once. A state that stood less than a second may be
// missed by a pass; nothing else may.
std::string Judge(const char* frontEnd, const std::vector<LogLine>& log, const std::vector<NodeRecord>& start,
                  double startAt, double endAt, const std::vector<AlertRunLine>& runs, int* pagesJudged,
                  int* dropsJudged) {
  // An alert may come before the test has stamped the log line it follows
  // (the host writes the line before it lets go of the record): by this
  // much at most on a loaded machine.
  constexpr double SLACK = 1.0, LONG = 1.0;
  std::vector<NodeStory> story(start.size() + 1);
  struct State {
    std::string status, caller, lastCaller;
    double since;
  };
  std::vector<State> now(start.size() + 1);
  for (size_t n = 1; n <= start.size(); ++n) {
    const NodeRecord& r = start[n - 1];
    now[n] = State{StatusFlagText(r.statusFlag), FieldUtf8(r.name, REC_NAME_LEN), "", startAt};
    if (CallerOnIn(now[n].status, now[n].caller)) now[n].lastCaller = now[n].caller;
  }
  for (const LogLine& l : log) {
    if (l.node < 1 || l.node >= now.size()) continue;
    State& s = now[l.node];
    NodeStory& st = story[l.node];
    const bool wasPaging = s.status == "Paging SysOp", paging = l.status == "Paging SysOp";
    // A pause in paging shorter than a pass may be missed as well: then the
    // page before it and the one after are one page to the monitors.
    if (paging && !wasPaging) {
      if (!st.pages.empty() && l.at - st.pages.back().to < LONG) {
        st.pages.back().to = endAt;
        ++st.pages.back().parts;
      } else
        st.pages.push_back(PageEpisode{l.at, endAt});
    }
    if (!paging && wasPaging && !st.pages.empty()) st.pages.back().to = l.at;
    if (l.status == "Node Offline" && s.status != "Node Offline")
      st.offline.push_back(OfflineStep{l.at, endAt, CallerOnIn(s.status, s.caller), s.since, s.lastCaller});
    if (l.status != "Node Offline" && s.status == "Node Offline" && !st.offline.empty()) st.offline.back().until = l.at;
    if (l.status != s.status || l.caller != s.caller) s.since = l.at;
    s.status = l.status;
    s.caller = l.caller;
    if (CallerOnIn(s.status, s.caller)) s.lastCaller = s.caller;
  }

  std::ostringstream faults;
  for (const AlertRunLine& a : runs) {
    if (a.node < 1 || a.node >= story.size()) {
      faults << frontEnd << ": alert for node " << a.node << " of no board\n";
      continue;
    }
    NodeStory& st = story[a.node];
    if (a.event == "page") {
      // The episode it follows: the last that began before it, else one
      // whose line the test stamped late.
      PageEpisode* match = nullptr;
      for (PageEpisode& e : st.pages)
        if (e.from <= a.at && a.at <= e.to + 1.5) match = &e;
      for (PageEpisode& e : st.pages)
        if (!match && e.from > a.at && e.from <= a.at + SLACK) match = &e;
      if (!match)
        faults << frontEnd << ": page alert at " << std::fixed << a.at << " for node " << a.node
               << " while it did not page\n";
      else
        ++match->alerts;
    } else if (a.event == "offline") {
      OfflineStep* match = nullptr;
      for (OfflineStep& o : st.offline)
        if (o.at <= a.at && a.at <= o.at + 1.5) match = &o;
      for (OfflineStep& o : st.offline)
        if (!match && o.at > a.at && o.at <= a.at + SLACK) match = &o;
      if (!match) {
        faults << frontEnd << ": offline alert at " << std::fixed << a.at << " for node " << a.node
               << " that did not go offline then\n";
        continue;
      }
      ++match->alerts;
      if (!match->callerWasOn && match->at - match->beforeSince >= LONG)
        faults << frontEnd << ": false offline alert for node " << a.node << " at " << std::fixed << a.at
               << ": its caller had left " << match->at - match->beforeSince << " s before it went down\n";
      if (a.caller.empty() || a.caller != match->lastCaller)
        faults << frontEnd << ": offline alert for node " << a.node << " names \"" << a.caller << "\", not \""
               << match->lastCaller << "\"\n";
    } else {
      faults << frontEnd << ": an alert that is off: " << a.event << "\n";
    }
  }
  for (size_t n = 1; n < story.size(); ++n) {
    for (const PageEpisode& e : story[n].pages) {
      const bool judged = e.to - e.from >= LONG && e.to < endAt;
      *pagesJudged += judged;
      if (e.alerts > e.parts || (judged && e.alerts < 1))
        faults << frontEnd << ": node " << n << " paged " << std::fixed << e.to - e.from << " s from " << e.from
               << " and got " << e.alerts << " page alerts\n";
    }
    for (const OfflineStep& o : story[n].offline) {
      if (o.callerWasOn && o.at - o.beforeSince >= LONG && o.until - o.at >= LONG) {
        ++*dropsJudged;
        if (o.alerts != 1)
          faults << frontEnd << ": node " << n << " went down at " << std::fixed << o.at << " with "
                 << o.lastCaller << " on and got " << o.alerts << " offline alerts\n";
      }
    }
  }
  return faults.str();
}

// The operator drops a caller at once (Drop to DOS NOW!), as the edit
// dialog writes it: the record read and written under a lock on its bytes.
// Only a caller who has been on a while, and not paging, so that what the
// monitors should say of it is plain. The node's name, or "".
std::string DropACaller(const fs::path& board, unsigned nodes, const std::vector<LogLine>& log,
                        const std::vector<NodeRecord>& start, double startAt, unsigned pick) {
  struct State {
    std::string status, caller;
    double since;
  };
  std::vector<State> now(nodes + 1);
  for (unsigned n = 1; n <= nodes; ++n)
    now[n] = State{StatusFlagText(start[n - 1].statusFlag), FieldUtf8(start[n - 1].name, REC_NAME_LEN), startAt};
  for (const LogLine& l : log)
    if (l.node >= 1 && l.node <= nodes) {
      if (l.status != now[l.node].status || l.caller != now[l.node].caller) now[l.node].since = l.at;
      now[l.node].status = l.status, now[l.node].caller = l.caller;
    }
  const double at = PlayingHost::WallNow();
  for (unsigned i = 0; i < nodes; ++i) {
    const unsigned n = (pick + i) % nodes + 1;
    const State& s = now[n];
    if (!CallerOnIn(s.status, s.caller) || s.status == "Paging SysOp" || at - s.since < 2.0) continue;
    const int fd = open(board.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return "";
    struct flock fl = {};
    fl.l_type = F_WRLCK, fl.l_whence = SEEK_SET, fl.l_start = off_t(RecordOffsetFor(nodes, n)), fl.l_len = NODE_RECORD_SIZE;
    std::string dropped;
    uint8_t bytes[NODE_RECORD_SIZE];
    if (fcntl(fd, F_OFD_SETLKW, &fl) == 0 && pread(fd, bytes, NODE_RECORD_SIZE, fl.l_start) == NODE_RECORD_SIZE) {
      NodeRecord r;
      DecodeNodeRecord(bytes, &r);
      // The board may have moved on since its last line: drop only what it shows.
      if (FieldUtf8(r.name, REC_NAME_LEN) == s.caller && StatusFlagText(r.statusFlag) == s.status) {
        r.statusFlag = 'X';
        EncodeNodeRecord(r, bytes);
        if (pwrite(fd, bytes, NODE_RECORD_SIZE, fl.l_start) == NODE_RECORD_SIZE) dropped = s.caller;
      }
    }
    close(fd);
    return dropped;
  }
  return "";
}

// Two minutes of the simulator at six updates a second on twenty nodes,
// the operator dropping a caller now and then, watched at once by the
// window (under Xvfb) and the terminal monitor (under tmux), each with page
// and offline alerts on and a command that records when it ran and with
// what. Each front end is judged against the simulator's own log.
TEST_F(AlertsRun, BesideTheSimulatorEveryLongPageAndNoFalseOffline) {
  constexpr unsigned NODES = 20;
  constexpr int SECONDS = 120;
  int status = 0;
  kxsession::RunToEnd({KX_HOST_EXE, "--create", "--nodes", std::to_string(NODES), "--once", "--quiet",
                       board.string()},
                      &status);
  ASSERT_EQ(status, 0);
  // A node paging in the made board would page before the log begins.
  std::vector<uint8_t> image = kxtest::ReadAll(board.string());
  nodes = NODES;
  std::vector<NodeRecord> start(NODES);
  for (unsigned n = 1; n <= NODES; ++n) {
    DecodeNodeRecord(image.data() + RecordOffsetFor(NODES, n), &start[n - 1]);
    if (start[n - 1].statusFlag == 'P') {
      start[n - 1].statusFlag = 'D';
      SetNode(int(n), start[n - 1]);
    }
  }

  // Each front end its own kestrix2.conf and its own record of the runs.
  auto script = [&](const fs::path& log) {
    const fs::path path = log.string() + ".sh";
    std::ofstream(path) << "#!/bin/sh\n"
                           "line=$(printf '%s|' \"$(date +%s.%N)\" \"$@\")\n"
                           "printf '%s\\n' \"$line\" >> '" << log.string() << "'\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  const fs::path windowRuns = dir / "window-runs.txt", termRuns = dir / "term-runs.txt";
  Conf("[alerts]\npage = on\noffline = on\ncommand = " + script(windowRuns).string() + "\n");
  const fs::path termConf = dir / "term";
  fs::create_directories(termConf / "kestrix2");
  std::ofstream(termConf / "kestrix2" / "kestrix2.conf")
      << "[alerts]\npage = on\noffline = on\ncommand = " << script(termRuns).string() << "\n";

  Start("unix:path=" + (dir / "no-bus").string());
  kxsession::TmuxServer tmux;
  ASSERT_EQ(tmux.Start(), "");
  tmux.Run({"new-session", "-d", "-x", "120", "-y", "30",
            "cd '" + termConf.string() + "' && XDG_CONFIG_HOME='" + termConf.string() + "' exec '" KX_TERM_EXE
            "' --file '" + board.string() + "' 2> '" + (termConf / "stderr.txt").string() + "'"});
  ASSERT_TRUE(WaitFor([&] { return tmux.Run({"capture-pane", "-p", "-t", "0"}).find("Node") != std::string::npos; },
                      kxsession::START_BOUND))
      << kxsession::Slurp((termConf / "stderr.txt").string());

  const double startAt = PlayingHost::WallNow();
  PlayingHost host({KX_HOST_EXE, "--rate", "6", "--duration", std::to_string(SECONDS), board.string()},
                   dir / "host.err");
  std::vector<std::string> drops;
  for (unsigned i = 0; host.Running(); ++i) {
    std::this_thread::sleep_for(200ms);
    if (i % 40 == 39 && PlayingHost::WallNow() < startAt + SECONDS - 10) {
      const std::string who = DropACaller(board, NODES, host.Lines(), start, startAt, i * 7);
      if (!who.empty()) drops.push_back(who);
    }
    ASSERT_LT(PlayingHost::WallNow(), startAt + SECONDS + 60) << "the simulator did not end";
  }
  const double endAt = PlayingHost::WallNow();
  // The last alerts' commands, before the monitors stop.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(Running()) << Slurp(dir / "stderr.txt");
  Stop(kestrix);
  tmux.Stop();

  const std::vector<LogLine> log = host.Lines();
  ASSERT_GT(log.size(), size_t(SECONDS * 3)) << host.Raw();
  for (const auto& [name, runs] : {std::pair{"window", windowRuns}, std::pair{"terminal", termRuns}}) {
    SCOPED_TRACE(name);
    int pages = 0, dropsSeen = 0;
    const std::string faults =
        Judge(name, log, start, startAt, endAt, AlertRuns(Slurp(runs)), &pages, &dropsSeen);
    EXPECT_EQ(faults, "") << "seed in: " << host.Raw().substr(0, 200) << "\nruns:\n" << Slurp(runs);
    // The run showed what it is about. The board is random: two minutes
    // give about fourteen pages long enough to judge, and once as few as
    // nine, so the floor is well below that.
    EXPECT_GE(pages, 4);
    EXPECT_GE(dropsSeen, 1) << "drops made: " << drops.size();
  }
}
