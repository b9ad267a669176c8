// The anchor block and message queue, and the base services (beep, process
// priority). WinInitialize makes the one QApplication of the process, but
// only after making sure Qt can reach a display: Qt ends the process when its
// platform plugin cannot connect, and the program must get NULLHANDLE
// instead, so that it can beep and exit with its own code.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pm/pm_internal.h"
#include "pm/registry_internal.h"

namespace pm {

namespace {

HAB g_hab = NULLHANDLE;
HMQ g_hmq = NULLHANDLE;

// QApplication keeps references to argc and argv for its whole life.
int g_argc = 1;
char g_arg0[] = "kestrix2";
char g_argPlatform[] = "-platform";
std::string g_platformArg;
char* g_argv[4] = {g_arg0, nullptr, nullptr, nullptr};

// ---- Display probes ------------------------------------------------------------

// Connects a stream socket with a bounded wait; true when it was accepted.
bool connectWithin(int fd, const sockaddr* addr, socklen_t len, int ms) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (connect(fd, addr, len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, ms) != 1) return false;
  int err = 0;
  socklen_t el = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
  return err == 0;
}

bool unixSocketAccepts(const std::string& path, bool abstract) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  size_t off = abstract ? 1 : 0;
  if (path.size() + off >= sizeof a.sun_path) {
    close(fd);
    return false;
  }
  std::memcpy(a.sun_path + off, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + path.size() + (abstract ? 0 : 1));
  bool ok = connectWithin(fd, reinterpret_cast<sockaddr*>(&a), len, 2000);
  close(fd);
  return ok;
}

bool tcpAccepts(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    ok = connectWithin(fd, ai->ai_addr, ai->ai_addrlen, 2000);
    close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

// The X server's socket must accept a connection: "[host]:n[.screen]".
bool xSocketReachable(const std::string& display) {
  size_t colon = display.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = display.substr(0, colon);
  int n = std::atoi(display.c_str() + colon + 1);
  if (host.empty() || host == "unix") {
    std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
    return unixSocketAccepts(path, true) || unixSocketAccepts(path, false);
  }
  if (host[0] == '/') return unixSocketAccepts(display.substr(0, colon), false);
  return tcpAccepts(host, 6000 + n);
}

// Where the xcb library is at hand, the same connection Qt will make, which
// also proves the authorisation; otherwise the socket alone.
bool xDisplayUsable() {
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) return false;
  if (void* lib = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL)) {
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(lib, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(lib, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(lib, "xcb_disconnect"));
    if (connect && hasError && disconnect) {
      void* c = connect(nullptr, nullptr);
      bool ok = c && hasError(c) == 0;
      if (c) disconnect(c);
      dlclose(lib);
      return ok;
    }
    dlclose(lib);
  }
  return xSocketReachable(d);
}

bool waylandDisplayUsable() {
  const char* wd = std::getenv("WAYLAND_DISPLAY");
  std::string name = wd && *wd ? wd : "wayland-0";
  if (void* lib = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL)) {
    using Connect = void* (*)(const char*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(lib, "wl_display_connect"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(lib, "wl_display_disconnect"));
    if (connect && disconnect) {
      void* c = connect(nullptr);
      if (c) disconnect(c);
      dlclose(lib);
      return c != nullptr;
    }
    dlclose(lib);
  }
  if (name[0] == '/') return unixSocketAccepts(name, false);
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  return rt && unixSocketAccepts(std::string(rt) + "/" + name, false);
}

bool pluginInstalled(const std::string& platform) {
  if (std::getenv("QT_PLUGIN_PATH")) return true;  // elsewhere: let Qt look
  QString dir = QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms";
  return QFileInfo::exists(dir + "/libq" + QString::fromStdString(platform) + ".so");
}

// True when Qt can bring up this platform without ending the process.
bool platformUsable(const std::string& spec) {
  std::string name = spec.substr(0, spec.find(':'));
  if (name.empty() || !pluginInstalled(name)) return false;
  if (name == "xcb") return xDisplayUsable();
  if (name.rfind("wayland", 0) == 0) return waylandDisplayUsable();
  return true;  // offscreen, minimal, vnc, linuxfb, eglfs: no display to wait for
}

// The platforms Qt would try, in its order: QT_QPA_PLATFORM (a ';' list),
// else the session type, else xcb.
std::vector<std::string> candidatePlatforms() {
  std::vector<std::string> out;
  const char* env = std::getenv("QT_QPA_PLATFORM");
  std::string list = env ? env : "";
  if (list.empty()) {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (session && std::string(session) == "wayland") list = "wayland;xcb";
    else list = "xcb";
  }
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

void resetAnchor() {
  g_hab = NULLHANDLE;
  g_hmq = NULLHANDLE;
}

}  // namespace pm

using namespace pm;

// Fails with NULLHANDLE when no platform that Qt would use can be brought
// up. A second call while the anchor block exists returns it again; after
// WinTerminate (or pmtest::Reset) the same application is used again.
HAB WinInitialize(ULONG) {
  if (g_hab != NULLHANDLE) return g_hab;
  if (!QApplication::instance()) {
    std::string chosen;
    for (const std::string& p : candidatePlatforms()) {
      if (platformUsable(p)) {
        chosen = p;
        break;
      }
    }
    if (chosen.empty()) return NULLHANDLE;
    g_platformArg = chosen;
    g_argc = 3;
    g_argv[1] = g_argPlatform;
    g_argv[2] = g_platformArg.data();
    g_argv[3] = nullptr;
    auto* app = new QApplication(g_argc, g_argv);  // lives as long as the process
    app->setQuitOnLastWindowClosed(false);
    installStyle();
  }
  registerListBoxControl();
  registerTableControl();
  registerDialogControls();
  installAccessibleFactory();
  g_hab = newHandle();
  return g_hab;
}

// Destroys the windows that are left and forgets the queue. The QApplication
// itself stays: WinTerminate may run inside one of its event handlers (a
// fatal stop from a window procedure), where deleting it would crash.
BOOL WinTerminate(HAB hab) {
  if (hab == NULLHANDLE || hab != g_hab) return FALSE;
  for (HWND h : allWindows()) WinDestroyWindow(h);
  resetQueue();
  g_hmq = NULLHANDLE;
  g_hab = NULLHANDLE;
  return TRUE;
}

// One queue per anchor block.
HMQ WinCreateMsgQueue(HAB hab, LONG) {
  if (hab == NULLHANDLE || hab != g_hab || g_hmq != NULLHANDLE) return NULLHANDLE;
  g_hmq = newHandle();
  return g_hmq;
}

BOOL WinDestroyMsgQueue(HMQ hmq) {
  if (hmq == NULLHANDLE || hmq != g_hmq) return FALSE;
  resetQueue();
  g_hmq = NULLHANDLE;
  return TRUE;
}

// No sound device is assumed: the beep is the terminal bell, written to the
// controlling terminal, else to standard error when that is a terminal; it
// works without any display. The call then waits the duration (at most
// 10 s), as a real tone would take. Frequencies outside 37..32767 Hz are
// refused, as the platform refuses them.
APIRET DosBeep(ULONG frequency, ULONG durationMs) {
  if (frequency < 37 || frequency > 32767) return ERROR_INVALID_FREQUENCY;
  int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t r = write(fd, "\a", 1);
    (void)r;
    close(fd);
  } else if (isatty(STDERR_FILENO)) {
    ssize_t r = write(STDERR_FILENO, "\a", 1);
    (void)r;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min<ULONG>(durationMs, 10000)));
  return NO_ERROR;
}

// The delta (-31..+31 within the regular class, higher meaning more urgent)
// becomes the nice value -delta * 20 / 31, rounded towards zero and capped
// at 19, the top of nice's range: +31 is nice -20, +5 is -3, 0 is 0, -5 is
// 3 and -31 is 19. It is applied to every thread of the process, since
// Linux keeps a nice value per thread. The system refusing a raise to an
// unprivileged user gives ERROR_ACCESS_DENIED and leaves the priority as
// it was.
APIRET DosSetPriority(ULONG scope, ULONG priorityClass, LONG delta, ULONG pid) {
  if (scope != PRTYS_PROCESS) return ERROR_INVALID_SCOPE;
  if (priorityClass != PRTYC_REGULAR && priorityClass != PRTYC_NOCHANGE) return ERROR_INVALID_PCLASS;
  if (delta < -31 || delta > 31) return ERROR_INVALID_PDELTA;
  int nice = -delta * 20 / 31;
  if (nice > 19) nice = 19;
  std::vector<id_t> tids;
  if (pid == 0) {
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') tids.push_back(static_cast<id_t>(std::atol(e->d_name)));
      closedir(d);
    }
    if (tids.empty()) tids.push_back(0);
  } else {
    tids.push_back(static_cast<id_t>(pid));
  }
  for (id_t t : tids) {
    if (setpriority(PRIO_PROCESS, t, nice) != 0) {
      if (errno == ESRCH && t != tids.front()) continue;  // a thread that just ended
      return (errno == EACCES || errno == EPERM) ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER;
    }
  }
  return NO_ERROR;
}
