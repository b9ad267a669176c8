/*
 * Forks a child that runs KestrixMain under a script and turns what it leaves behind into a
 * Result. The child appends tagged lines to a log file, which the parent parses after waitpid; a
 * pipe carries the Ready signal while the child still runs. The statics are per process after the
 * fork: logFd is opened in the child alone, and readyFd names a different pipe end on each side.
 * The script enters through the wrapped DosSetPriority, whose zero timer fires once the message
 * loop turns.
 */
#include "tests/faults/program_run.h"

#include "tests/core/usernet_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/poller.h"
#include "tests/pmtest/pmtest.h"
#include "resources/resources.h"
#include "shell/shell.h"

namespace fs = std::filesystem;

namespace kxrun {

// ---- Fixtures ----------------------------------------------------------------

TempDir::TempDir(const char* base) {
  std::string tmpl = std::string(base ? base : fs::temp_directory_path().c_str()) + "/kx-proof-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Permissions are widened from the top down: the iterator enters a subdirectory only on its next
  // step, after the loop body has unlocked it.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto& e : fs::recursive_directory_iterator(path_, ec))
    fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  // A file that cannot be opened gives an empty vector, just as an empty file does.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

static void SetText(char* field, size_t width, const char* text) {
  std::memset(field, 0, width);
  // Text that fills the field gets no terminating zero, and longer text is cut: "abcdef" in a
  // width of 4 stores "abcd".
  std::memcpy(field, text, std::min(width, std::strlen(text)));
}

NodeRecord Record(uint8_t flag, const char* name, const char* city, const char* operation,
                  const char* message) {
  NodeRecord r;
  std::memset(&r, 0, sizeof r);
  r.statusFlag = flag;
  r.unused[0] = 0x12;
  r.unused[1] = 0x34;
  SetText(r.name, sizeof r.name, name);
  SetText(r.city, sizeof r.city, city);
  SetText(r.operation, sizeof r.operation, operation);
  SetText(r.message, sizeof r.message, message);
  r.lastUpdate = 3600;
  return r;
}

void WriteSettings(const std::string& path, const std::string& usernetPath, int32_t interval) {
  SettingsBlock b;
  std::memset(&b, 0, sizeof b);
  std::memcpy(b.usernetPath, usernetPath.c_str(), std::min(usernetPath.size(), size_t(149)));
  b.updateInterval = interval;
  // Gives 1, 6, 11 and so on, modulo 256, so neighbouring bytes differ and a lost or shifted one
  // shows.
  for (int i = 0; i < SETTINGS_RESERVED_LEN; ++i) b.reserved[i] = uint8_t(i * 5 + 1);
  b.windowPos.x = 20;
  b.windowPos.y = 30;
  b.windowPos.cx = 700;
  b.windowPos.cy = 300;
  uint8_t bytes[SETTINGS_FILE_SIZE];
  EncodeSettingsBlock(b, bytes);
  WriteBytes(path, std::vector<uint8_t>(bytes, bytes + SETTINGS_FILE_SIZE));
}

bool Result::hasNote(const std::string& note) const {
  for (const std::string& n : notes)
    if (n == note) return true;
  return false;
}

// ---- Inside the child ----------------------------------------------------------

static int logFd = -1;
static int readyFd = -1;  // the child's end of the ready pipe; the parent's in the parent
static std::function<void()> loopScript;
static bool quitRequested = false;

static void LogLine(const std::string& line) {
  // In the parent logFd stays -1, so a Note or Check made inside Spec::outside records nothing.
  if (logFd < 0) return;
  // The parent splits the log at "\n", so a line must not contain one; "\r" passes through.
  std::string l = line + "\n";
  if (write(logFd, l.data(), l.size()) != ssize_t(l.size())) std::abort();
}

void Note(const std::string& line) { LogLine("NOTE " + line); }

void Check(bool ok, const std::string& what) {
  // A failure is only recorded and the script runs on, so callers still need their own null
  // guards.
  if (!ok) Note("FAIL " + what);
}

std::vector<std::string> ListLines() {
  std::vector<std::string> lines;
  const LONG count = LONGFROMMR(WinSendMsg(hwndNodeList, LM_QUERYITEMCOUNT, nullptr, nullptr));
  for (LONG i = 0; i < count; ++i) {
    char buf[POLL_LINE_MAX + 2];
    WinSendMsg(hwndNodeList, LM_QUERYITEMTEXT, MPFROM2SHORT(SHORT(i), SHORT(sizeof buf)), MPFROMP(buf));
    lines.emplace_back(buf);
  }
  return lines;
}

void Tick() { WinSendMsg(hwndClient, WM_TIMER, MPFROMSHORT(0), nullptr); }

bool PumpUntil(const std::function<bool()>& done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    // The deadline is tested only after done() has said no, so a condition met late still counts
    // as success.
    if (std::chrono::steady_clock::now() > end) return false;
    pmtest::Pump();
    usleep(1000);
  }
  return true;
}

void OpenNodeEdit(int n) {
  // Nodes count from 1 and list items from 0: node 1 is item 0.
  WinSendMsg(hwndNodeList, LM_SELECTITEM, MPFROMLONG(n - 1), MPFROMLONG(TRUE));
  QWidget* list = pmtest::Widget(hwndNodeList);
  Check(list != nullptr, "no list widget");
  if (list) QTest::keyClick(list, Qt::Key_Return);
}

static QWidget* ControlWidget(HWND dlg, ULONG id) {
  HWND h = pmtest::FindById(dlg, id);
  return h == NULLHANDLE ? nullptr : pmtest::Widget(h);
}

void ClickControl(HWND dlg, ULONG id) {
  QWidget* w = ControlWidget(dlg, id);
  Check(w != nullptr, "no control " + std::to_string(id));
  if (!w) return;
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
  pmtest::Pump();
}

void TypeInto(HWND dlg, ULONG id, const std::string& text) {
  QWidget* w = ControlWidget(dlg, id);
  Check(w != nullptr, "no control " + std::to_string(id));
  if (!w) return;
  w->setFocus(Qt::OtherFocusReason);
  // Select all and delete come first, or the new text would join what the field already holds.
  QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(w, Qt::Key_Delete);
  QTest::keyClicks(w, QString::fromLatin1(text.c_str()));
}

std::string ControlText(HWND dlg, ULONG id) {
  char buf[256];
  WinQueryWindowText(WinWindowFromID(dlg, id), sizeof buf, buf);
  return buf;
}

std::string ModalKind(HWND modal) {
  if (WinWindowFromID(modal, ID_USERNETPATH)) return "settings";
  if (WinWindowFromID(modal, ID_NODENAME)) return "nodeedit";
  if (WinWindowFromID(modal, ID_ABOUTOK)) return "about";
  return "box";
}

void AnswerBox(HWND modal) {
  if (QWidget* w = pmtest::Widget(modal)) QTest::keyClick(w, Qt::Key_Return);
}

void EndedFromOutside() { quitRequested = true; }

void Ready() {
  // The pipe keeps the byte, so a Ready() sent before the parent waits is not lost; each
  // AwaitReady takes one.
  if (write(readyFd, "r", 1) != 1) std::abort();
}

bool AwaitReady(double seconds) {
  pollfd p = {readyFd, POLLIN, 0};
  char c;
  // If the child has ended, poll wakes on the hang-up and read returns 0, giving false without
  // waiting out the time.
  return poll(&p, 1, int(seconds * 1000)) == 1 && read(readyFd, &c, 1) == 1;
}

void Quit() {
  // Set before the script returns, so that the harness does not post WM_CLOSE on top of the quit
  // command.
  quitRequested = true;
  WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_QUIT), MPFROM2SHORT(CMDSRC_MENU, FALSE));
}

bool LockedSeenFromOutside(const std::string& path, off_t start, off_t len) {
  // A process's own record locks never conflict with its own query, so another process has to ask.
  return kxtest::LockSeenFromOtherProcess(path, start, len) != F_UNLCK;
}

// The process priority is the last thing start-up sets before its message
// loop; the test executable wraps that call to schedule the script, which
// then runs as the loop's first piece of work.
extern "C" APIRET __real__Z14DosSetPriorityjjij(ULONG, ULONG, LONG, ULONG);
extern "C" APIRET __wrap__Z14DosSetPriorityjjij(ULONG, ULONG, LONG, ULONG) {
  // Every call queues the script again, so start-up must set the priority just once.
  QTimer::singleShot(0, [] {
    pmtest::Pump();
    if (loopScript) loopScript();
    if (!quitRequested) WinPostMsg(hwndClient, WM_CLOSE, nullptr, nullptr);
  });
  return NO_ERROR;  // the test keeps its own priority
}

[[noreturn]] static void ChildMain(const Spec& spec, const std::string& logPath) {
  // SIGALRM kills a hung child, which the parent sees as exited false and exitCode -14.
  alarm(unsigned(spec.timeoutSeconds));
  logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  // The group changes first, because setgid would fail once setuid has given up the privilege. The
  // log is already open, so the new user needs no right to create it.
  if (spec.runAsUid >= 0 && (setgid(gid_t(spec.runAsUid)) != 0 || setuid(uid_t(spec.runAsUid)) != 0))
    _exit(121);
  if (chdir(spec.dir.c_str()) != 0) _exit(120);
  // The sysop's own alerts file and session bus stay out of the run.
  setenv("XDG_CONFIG_HOME", spec.dir.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrix2-test-bus", 1);
  loopScript = spec.script;
  pmtest::SetScreenWidth(1024);
  std::function<bool(const std::string&)> holdBox = spec.holdBox;
  pmtest::SetMessageBoxHook([holdBox](const pmtest::MessageBoxSeen& box) {
    LogLine("BOX " + box.text);
    // The sense is inverted: true here answers the box at once, while true from holdBox keeps it
    // open.
    return !(holdBox && holdBox(box.text));
  });
  std::function<void(HWND)> onModal = spec.onModal;
  pmtest::SetModalHook([onModal](HWND modal) {
    if (onModal) onModal(modal);
  });
  const int code = KestrixMain();
  std::fflush(nullptr);
  // _exit skips the exit handlers and static destructors inherited from the test process, hence
  // the flush by hand above.
  _exit(code);
}

Result RunProgram(const Spec& spec) {
  // The log lies beside the run directory; a trailing slash in dir would put it inside.
  const std::string logPath = spec.dir + ".runlog";
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) std::abort();
  // Output still buffered at the fork would be printed twice, since both processes hold a copy.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    readyFd = ready[1];
    ChildMain(spec, logPath);
  }
  // While the parent held this write end, AwaitReady could not notice the child's end.
  close(ready[1]);
  readyFd = ready[0];
  if (spec.outside) spec.outside(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  close(ready[0]);
  readyFd = -1;
  Result r;
  r.exited = WIFEXITED(status);
  r.exitCode = r.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
  std::ifstream in(logPath, std::ios::binary);
  std::string l;
  while (std::getline(in, l)) {
    // Tags are matched at the line start and cut off: "BOX Read error" yields "Read error".
    if (l.rfind("BOX ", 0) == 0) r.boxes.push_back(l.substr(4));
    if (l.rfind("NOTE ", 0) == 0) r.notes.push_back(l.substr(5));
  }
  std::remove(logPath.c_str());
  return r;
}

}  // namespace kxrun
