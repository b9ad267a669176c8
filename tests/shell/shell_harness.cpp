/*
 * Runs the whole program in a forked child of the test process and hands back what it did as a
 * log. RunKestrix forks; ChildMain sets the file-level state (log descriptor, fault, scripts,
 * hooks) and only then calls KestrixMain. The program's window calls land in the linker-wrapped
 * functions, which note them in the log and, when the chosen fault matches, fail in place of the
 * real call. The parent waits for the child's end before it reads the log, so results come back
 * through that file and the exit status alone. The fixtures at the top write and read the data
 * files such a run works on.
 */
#include "tests/shell/shell_harness.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/poller.h"
#include "tests/core/usernet_fixture.h"
#include "tests/pmtest/pmtest.h"
#include "resources/resources.h"
#include "shell/shell.h"

namespace fs = std::filesystem;

namespace kxtest {

// ---- Fixtures ----------------------------------------------------------------

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "kx-shell-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A read-only file inside must not keep the directory alive.
  for (auto& e : fs::recursive_directory_iterator(path_, ec))
    fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  // With an error code a failed removal is ignored rather than thrown out of the destructor.
  fs::remove_all(path_, ec);
}

// Zero-fills the field, then copies at most width bytes. "ABCDE" in a field of 4 becomes "ABCD"
// with no terminator; a caller that needs one passes a width one less than the field.
static void CopyText(char* field, size_t width, const char* text) {
  std::memset(field, 0, width);
  std::memcpy(field, text, std::min(std::strlen(text), width));
}

static NodeRecord MakeRecord(const NodeSpec& node) {
  NodeRecord r;
  // Zeroed as a whole first, so that whatever the spec does not set has a known value.
  std::memset(&r, 0, sizeof r);
  r.statusFlag = node.flag;
  CopyText(r.name, sizeof r.name, node.name);
  CopyText(r.city, sizeof r.city, node.city);
  CopyText(r.operation, sizeof r.operation, node.operation);
  CopyText(r.message, sizeof r.message, node.message);
  return r;
}

// The record type picks the other WriteUsernet overload, so this is no recursion. The version is
// cut to its low 16 bits: 0x10001 is passed on as 1.
void WriteUsernet(const std::string& path, const std::vector<NodeSpec>& nodes, unsigned version) {
  std::vector<NodeRecord> records;
  for (const NodeSpec& n : nodes) records.push_back(MakeRecord(n));
  kxtest::WriteUsernet(path, records, uint16_t(version));
}

// Overwrites one record in place. Opening for both reading and writing keeps the other bytes but
// does not create a file, so it must exist already, and nodeCount must be the count it was written
// with because the offset depends on it.
void RewriteNode(const std::string& path, unsigned nodeCount, int n, const NodeSpec& node) {
  uint8_t bytes[NODE_RECORD_SIZE];
  EncodeNodeRecord(MakeRecord(node), bytes);
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(RecordOffsetFor(nodeCount, n));
  f.write(reinterpret_cast<const char*>(bytes), NODE_RECORD_SIZE);
}

SettingsBlock MakeSettings(const std::string& usernetPath, int32_t interval, int32_t priority,
                           int32_t x, int32_t y, int32_t cx, int32_t cy) {
  SettingsBlock b;
  std::memset(&b, 0, sizeof b);
  // One byte less than the field: the last stays zero from the memset and ends even a path that is
  // cut.
  CopyText(b.usernetPath, sizeof b.usernetPath - 1, usernetPath.c_str());
  b.updateInterval = interval;
  b.priorityDelta = priority;
  // A pattern of 3, 10, 17 and so on, modulo 256, repeats only after 256 bytes, so a reserved byte
  // that is lost or moved shows up in a comparison.
  for (int i = 0; i < SETTINGS_RESERVED_LEN; ++i) b.reserved[i] = uint8_t(i * 7 + 3);
  b.windowPos.x = x;
  b.windowPos.y = y;
  b.windowPos.cx = cx;
  b.windowPos.cy = cy;
  return b;
}

void WriteSettingsFile(const std::string& path, const SettingsBlock& block) {
  uint8_t bytes[SETTINGS_FILE_SIZE];
  EncodeSettingsBlock(block, bytes);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes), SETTINGS_FILE_SIZE);
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

SettingsBlock ReadSettingsFile(const std::string& path) {
  std::vector<uint8_t> bytes = ReadBytes(path);
  // The decoder gets exactly SETTINGS_FILE_SIZE bytes: a short or absent file is padded with zeros
  // and a longer one is cut. A test of the file's length has to use ReadBytes.
  bytes.resize(SETTINGS_FILE_SIZE, 0);
  SettingsBlock b;
  DecodeSettingsBlock(bytes.data(), &b);
  return b;
}

std::string ExpectedLine(int n, const NodeSpec& node) {
  char line[POLL_LINE_MAX + 1];
  // The text comes from BuildNodeLine itself, so a comparison with it shows whether the right
  // record is displayed, not whether the wording is right.
  const int len = BuildNodeLine(n, MakeRecord(node), line);
  return std::string(line, size_t(len));
}

std::string PlaceholderLine(int n) {
  return "Node " + std::to_string(n) + ": Initializing ListBox, please standby....";
}

// ---- Inside the child ----------------------------------------------------------

static int logFd = -1;

// Each entry goes out in one unbuffered write, so it survives _exit and a killing signal. In the
// parent logFd stays -1 and nothing is logged.
void Log(const std::string& line) {
  if (logFd < 0) return;
  std::string l = line + "\n";
  if (write(logFd, l.data(), l.size()) < 0) std::abort();
}

std::vector<std::string> ListLines() {
  std::vector<std::string> lines;
  const LONG count = LONGFROMMR(WinSendMsg(hwndNodeList, LM_QUERYITEMCOUNT, nullptr, nullptr));
  for (LONG i = 0; i < count; ++i) {
    char buf[POLL_LINE_MAX + 2];
    WinSendMsg(hwndNodeList, LM_QUERYITEMTEXT, MPFROM2SHORT(SHORT(i), SHORT(sizeof buf)),
               MPFROMP(buf));
    lines.emplace_back(buf);
  }
  return lines;
}

// Sent, not posted: the timer message has been handled when this returns, with no wait for the
// real interval.
void Tick() { WinSendMsg(hwndClient, WM_TIMER, MPFROMSHORT(0), nullptr); }

// ---- Link-time wrapping of the window system ------------------------------------
// The test executable is linked with --wrap for these symbols, so the
// program's calls land here first; each records the call and may fail it.

static Fault activeFault = Fault::None;
// Both scripts are set in the child alone. beforeLoopScript runs straight from the wrapped
// DosSetPriority, loopScript later from within the message loop.
static std::function<void()> loopScript;
static std::function<void()> beforeLoopScript;

// The linker matches mangled names, so they are spelled out here, and extern "C" keeps them from
// being mangled again. In _Z7DosBeepjj, 7 is the length of the name and each j an unsigned int. A
// changed parameter type therefore changes the symbol, and both these names and the --wrap options
// must follow.
#define REAL(sym) __real_##sym
#define WRAP(sym) __wrap_##sym

extern "C" {
HAB REAL(_Z13WinInitializej)(ULONG);
HMQ REAL(_Z17WinCreateMsgQueueji)(HAB, LONG);
BOOL REAL(_Z16WinRegisterClassjPKcPFPvjjS1_S1_Ejj)(HAB, PCSZ, PFNWP, ULONG, ULONG);
HWND REAL(_Z18WinCreateStdWindowjjPjPKcS1_jjjS_)(HWND, ULONG, ULONG*, PCSZ, PCSZ, ULONG,
                                                  HMODULE, ULONG, HWND*);
BOOL REAL(_Z15WinSetWindowPosjjiiiij)(HWND, HWND, LONG, LONG, LONG, LONG, ULONG);
HWND REAL(_Z15WinCreateWindowjPKcS0_jiiiijjjPvS1_)(HWND, PCSZ, PCSZ, ULONG, LONG, LONG, LONG,
                                                    LONG, HWND, HWND, ULONG, PVOID, PVOID);
APIRET REAL(_Z7DosBeepjj)(ULONG, ULONG);
void REAL(_Z18ReadNodeFileHeaderv)();
ULONG REAL(_Z9WinDlgBoxjjPFPvjjS_S_EjjS_)(HWND, HWND, PFNWP, HMODULE, ULONG, PVOID);
APIRET REAL(_Z14DosSetPriorityjjij)(ULONG, ULONG, LONG, ULONG);
BOOL REAL(_Z18WinDestroyMsgQueuej)(HMQ);
BOOL REAL(_Z12WinTerminatej)(HAB);
ULONG REAL(_Z13WinStartTimerjjjj)(HAB, HWND, ULONG, ULONG);
BOOL REAL(_Z12WinStopTimerjjj)(HAB, HWND, ULONG);

HAB WRAP(_Z13WinInitializej)(ULONG options) {
  // A fault answers without making the real call, here and in the wrappers below. This one and the
  // queue's leave no log entry.
  if (activeFault == Fault::Initialize) return NULLHANDLE;
  return REAL(_Z13WinInitializej)(options);
}

HMQ WRAP(_Z17WinCreateMsgQueueji)(HAB h, LONG size) {
  if (activeFault == Fault::MsgQueue) return NULLHANDLE;
  return REAL(_Z17WinCreateMsgQueueji)(h, size);
}

BOOL WRAP(_Z16WinRegisterClassjPKcPFPvjjS1_S1_Ejj)(HAB h, PCSZ name, PFNWP proc, ULONG style,
                                                   ULONG words) {
  // Logged before the fault is checked, so a refused call shows in the log too.
  Log(std::string("CLASS ") + name);
  if (activeFault == Fault::RegisterClass) return FALSE;
  return REAL(_Z16WinRegisterClassjPKcPFPvjjS1_S1_Ejj)(h, name, proc, style, words);
}

HWND WRAP(_Z18WinCreateStdWindowjjPjPKcS1_jjjS_)(HWND parent, ULONG style, ULONG* flags,
                                                 PCSZ cls, PCSZ title, ULONG clientStyle,
                                                 HMODULE mod, ULONG id, HWND* client) {
  std::ostringstream s;
  // std::dec puts the base back after the flags; otherwise an id of 256 would be logged as 100.
  s << "FRAME style=" << style << " flags=0x" << std::hex << *flags << std::dec << " class=" << cls
    << " title='" << title << "' id=" << id;
  Log(s.str());
  if (activeFault == Fault::StdWindow) return NULLHANDLE;
  return REAL(_Z18WinCreateStdWindowjjPjPKcS1_jjjS_)(parent, style, flags, cls, title,
                                                     clientStyle, mod, id, client);
}

BOOL WRAP(_Z15WinSetWindowPosjjiiiij)(HWND hwnd, HWND behind, LONG x, LONG y, LONG cx, LONG cy,
                                      ULONG fl) {
  // Only the frame is logged and can fail. The null check keeps a null handle from matching
  // hwndFrame before the frame exists.
  if (hwnd != NULLHANDLE && hwnd == hwndFrame) {
    std::ostringstream s;
    s << "PLACE " << x << " " << y << " " << cx << " " << cy << " fl=0x" << std::hex << fl;
    Log(s.str());
    if (activeFault == Fault::PlaceFrame) return FALSE;
  }
  return REAL(_Z15WinSetWindowPosjjiiiij)(hwnd, behind, x, y, cx, cy, fl);
}

HWND WRAP(_Z15WinCreateWindowjPKcS0_jiiiijjjPvS1_)(HWND parent, PCSZ cls, PCSZ text, ULONG style,
                                                   LONG x, LONG y, LONG cx, LONG cy, HWND owner,
                                                   HWND behind, ULONG id, PVOID ctl, PVOID pp) {
  // Class and id must both match, so the fault hits the node list and other controls are created
  // as usual.
  if (std::strcmp(cls, WC_LISTBOX) == 0 && id == ID_NODELIST) {
    std::ostringstream s;
    s << "LISTBOX style=0x" << std::hex << style << std::dec << " " << x << " " << y << " " << cx
      << " " << cy;
    Log(s.str());
    if (activeFault == Fault::ListBox) return NULLHANDLE;
  }
  return REAL(_Z15WinCreateWindowjPKcS0_jiiiijjjPvS1_)(parent, cls, text, style, x, y, cx, cy,
                                                       owner, behind, id, ctl, pp);
}

void WRAP(_Z18ReadNodeFileHeaderv)() {
  // Logged first, so that entries made during the read come after it.
  Log("HEADER");
  REAL(_Z18ReadNodeFileHeaderv)();
}

ULONG WRAP(_Z9WinDlgBoxjjPFPvjjS_S_EjjS_)(HWND parent, HWND owner, PFNWP proc, HMODULE mod,
                                           ULONG id, PVOID data) {
  // Handles are logged by role, since their numbers are of no use to a comparison.
  const char* who = owner == HWND_DESKTOP ? "desktop" : owner == hwndClient ? "client" : "other";
  Log("DIALOG " + std::to_string(id) + " parent=" + (parent == HWND_DESKTOP ? "desktop" : "other") +
      " owner=" + who + " module=" + std::to_string(mod) + (data ? " data" : ""));
  return REAL(_Z9WinDlgBoxjjPFPvjjS_S_EjjS_)(parent, owner, proc, mod, id, data);
}

APIRET WRAP(_Z7DosBeepjj)(ULONG hz, ULONG ms) {
  Log("BEEP " + std::to_string(hz) + " " + std::to_string(ms));
  return NO_ERROR;  // the tests stay quiet
}

// The last call before the message loop: the place to start a test's script.
APIRET WRAP(_Z14DosSetPriorityjjij)(ULONG scope, ULONG cls, LONG delta, ULONG pid) {
  Log("PRIORITY " + std::to_string(scope) + " " + std::to_string(cls) + " " +
      std::to_string(delta) + " " + std::to_string(pid));
  if (beforeLoopScript) beforeLoopScript();
  if (loopScript) {
    // A zero timer fires only once an event loop runs, so the script starts inside the program's
    // loop and not here. A second priority call would queue it again.
    QTimer::singleShot(0, [] {
      pmtest::Pump();
      loopScript();
    });
  }
  return NO_ERROR;  // the test's own nice value stays
}

BOOL WRAP(_Z18WinDestroyMsgQueuej)(HMQ q) {
  Log("DESTROYQUEUE");
  return REAL(_Z18WinDestroyMsgQueuej)(q);
}

BOOL WRAP(_Z12WinTerminatej)(HAB h) {
  Log("TERMINATE");
  return REAL(_Z12WinTerminatej)(h);
}

ULONG WRAP(_Z13WinStartTimerjjjj)(HAB h, HWND hwnd, ULONG id, ULONG ms) {
  Log("TIMER " + std::to_string(id) + " " + std::to_string(ms));
  return REAL(_Z13WinStartTimerjjjj)(h, hwnd, id, ms);
}

BOOL WRAP(_Z12WinStopTimerjjj)(HAB h, HWND hwnd, ULONG id) {
  // Unlike the start of a timer, which is logged for any window, a stop is logged for the client
  // window alone.
  if (hwnd == hwndClient) Log("STOPTIMER " + std::to_string(id));
  return REAL(_Z12WinStopTimerjjj)(h, hwnd, id);
}
}  // extern "C"

// ---- Running the program ----------------------------------------------------------

std::vector<std::string> RunResult::boxes() const {
  std::vector<std::string> out;
  for (const std::string& l : log) {
    if (l.rfind("BOX ", 0) != 0) continue;
    // The search starts at the owner word: in "BOX client Disk full" it finds the space at index
    // 10, and the text from 11 on, "Disk full", is kept. BADBOX entries fail the prefix test
    // above.
    const size_t space = l.find(' ', 4);
    out.push_back(l.substr(space + 1));
  }
  return out;
}

// The log keeps one entry a line; a box text's own line breaks are "\r".
static std::vector<std::string> ReadLog(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string l;
  while (std::getline(in, l)) lines.push_back(l);
  return lines;
}

// Whether the child added a failure of its own; the parent's earlier
// failures of the same test are inherited by the fork and do not count.
static int inheritedParts = 0;
static bool ChildFailed() {
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  // With 2 parts inherited and 5 in total, parts 2 to 4 are looked at.
  for (int i = inheritedParts; i < result->total_part_count(); ++i)
    if (result->GetTestPartResult(i).failed()) return true;
  return false;
}

[[noreturn]] static void ChildMain(const RunSpec& run, const std::string& logPath) {
  // Counted before anything in the child can add a failure of its own.
  inheritedParts = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  // A run that hangs is ended by SIGALRM, which also bounds the parent's wait.
  alarm(unsigned(run.timeoutSeconds));
  if (chdir(run.dir.c_str()) != 0) _exit(120);
  // The sysop's own alerts file and session bus stay out of the run.
  setenv("XDG_CONFIG_HOME", run.dir.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrix2-test-bus", 1);
  // The working directory has changed by now, so run.dir must be absolute for parent and child to
  // mean the same log file.
  logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  activeFault = run.fault;
  loopScript = run.inLoop;
  beforeLoopScript = run.beforeLoop;
  if (!loopScript) {
    // Nothing to do in the loop: leave through the frame's close, once.
    loopScript = [] { WinPostMsg(hwndClient, WM_CLOSE, nullptr, nullptr); };
  }
  pmtest::SetScreenWidth(run.screenWidth);
  if (run.hasWorkArea) pmtest::SetWorkArea(&run.workArea);
  std::function<bool(const std::string&)> holdBox = run.holdBox;
  pmtest::SetMessageBoxHook([holdBox](const pmtest::MessageBoxSeen& box) {
    const char* owner = box.owner == NULLHANDLE ? "none"
                        : box.owner == hwndClient ? "client"
                                                  : "other";
    std::ostringstream s;
    s << "BOX " << owner << " " << box.text;
    Log(s.str());
    // The form shared by all boxes is checked here, so a test need only compare texts and look for
    // BADBOX.
    if (box.parent != HWND_DESKTOP || box.title != "Kestrix/2 v1.12" || box.id != 0 ||
        box.style != (MB_OK | MB_WARNING | MB_MOVEABLE))
      Log("BADBOX");
    return !(holdBox && holdBox(box.text));
  });
  std::function<void(HWND)> onModal = run.onModal;
  pmtest::SetModalHook([onModal](HWND modal) {
    // Calling an empty std::function would throw, hence the test.
    if (onModal) onModal(modal);
  });
  const int code = KestrixMain();
  Log("EXIT " + std::to_string(code));
  if (run.afterMain) run.afterMain();
  // _exit does not flush stdio, and the failure messages would be lost without this.
  std::fflush(nullptr);
  // A failed expectation in the child replaces the program's own code with 100. _exit also keeps
  // the child from returning into its copy of the test runner.
  _exit(ChildFailed() ? 100 : code);
}

RunResult RunKestrix(const RunSpec& run) {
  // Beside the directory, not in it, so a test that lists the directory does not meet the log.
  const std::string logPath = run.dir + ".runlog";
  // Output still buffered at the fork would be printed by both processes.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) ChildMain(run, logPath);
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult r;
  r.exited = WIFEXITED(status);
  // A normal exit gives 0 to 255, a signal its negative number: SIGKILL gives -9.
  r.exitCode = r.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.log = ReadLog(logPath);
  std::remove(logPath.c_str());
  return r;
}

}  // namespace kxtest
