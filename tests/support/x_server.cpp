#include "tests/support/x_server.h"

#include <fcntl.h>
#include <stddef.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#ifndef KX_XVFB_PATH
#define KX_XVFB_PATH "Xvfb"
#endif
#ifndef KX_DBUS_DAEMON_PATH
#define KX_DBUS_DAEMON_PATH "dbus-daemon"
#endif

namespace kxsession {
namespace {

constexpr char COOKIE_NAME[] = "MIT-MAGIC-COOKIE-1";

void Put16(std::string& out, size_t n) {
  out += char((n >> 8) & 0xff);
  out += char(n & 0xff);
}

// An authority file with one cookie for any display (family "wild", no
// number): the server is given it with -auth and clients find it through
// XAUTHORITY. A client without it, or of another session, is refused.
bool WriteAuthority(const std::string& path, std::string* cookie) {
  cookie->resize(16);
  if (getrandom(cookie->data(), cookie->size(), 0) != ssize_t(cookie->size())) return false;
  std::string entry;
  Put16(entry, 0xffff);
  Put16(entry, 0);  // address
  Put16(entry, 0);  // display number
  Put16(entry, sizeof COOKIE_NAME - 1);
  entry += COOKIE_NAME;
  Put16(entry, cookie->size());
  entry += *cookie;
  std::ofstream out(path, std::ios::binary);
  out << entry;
  out.close();
  chmod(path.c_str(), 0600);
  return bool(out);
}

// Whether a client with the cookie gets the server's setup reply.
bool Connects(const std::string& display, std::string& cookie) {
  xcb_auth_info_t auth{int(sizeof COOKIE_NAME - 1), const_cast<char*>(COOKIE_NAME), int(cookie.size()),
                       cookie.data()};
  xcb_connection_t* c = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, nullptr);
  const bool ok = c && xcb_connection_has_error(c) == 0 && xcb_get_setup(c) != nullptr;
  if (c) xcb_disconnect(c);
  return ok;
}

}  // namespace

std::string XServer::Start(const XOptions& o) {
  Stop();
  dir_ = TempDir("kx-x");
  if (dir_.empty()) return "no temporary folder for the X session";
  runtime_ = dir_ + "/run";
  mkdir(runtime_.c_str(), 0700);
  xauthority_ = dir_ + "/Xauthority";
  std::string cookie;
  if (!WriteAuthority(xauthority_, &cookie)) return "could not write " + xauthority_;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe for Xvfb";
  const std::string err = dir_ + "/xvfb.err";
  const std::string screen = std::to_string(o.width) + "x" + std::to_string(o.height) + "x24";
  // -noreset: the server would otherwise reset when its last client goes,
  // and a client that connects during the reset is refused.
  SpawnOptions xo;
  xo.errFile = err;
  xo.outFile = err;  // a server left behind must not hold the test's output open
  xo.keepFds = {fds[1]};
  xvfb_ = Spawn({KX_XVFB_PATH, "-displayfd", std::to_string(fds[1]), "-auth", xauthority_, "-screen", "0", screen,
                 "-nolisten", "tcp", "-noreset"},
                xo);
  close(fds[1]);
  const std::string number = ReadLine(fds[0], xvfb_, START_BOUND);
  close(fds[0]);
  if (number.empty()) {
    std::string why = NotStarted("Xvfb (its display number on -displayfd)", xvfb_, err, START_BOUND);
    Stop();
    return why;
  }
  display_ = ":" + number;
  const auto end = std::chrono::steady_clock::now() + START_BOUND;
  while (!Connects(display_, cookie)) {
    if (!Running(xvfb_) || std::chrono::steady_clock::now() > end) {
      std::string why = NotStarted("Xvfb on " + display_ + " (a client connecting)", xvfb_, err, START_BOUND);
      Stop();
      return why;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  if (o.sessionBus) {
    if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe for dbus-daemon";
    const std::string busErr = dir_ + "/bus.err";
    SpawnOptions bo;
    // Services it starts on demand (the accessibility bus) are in the session.
    bo.env = Environment();
    bo.cwd = dir_;
    bo.errFile = busErr;
    bo.outFile = busErr;
    bo.keepFds = {fds[1]};
    dbus_ = Spawn({KX_DBUS_DAEMON_PATH, "--session", "--nofork", "--print-address=" + std::to_string(fds[1])}, bo);
    close(fds[1]);
    bus_ = ReadLine(fds[0], dbus_, START_BOUND);
    close(fds[0]);
    if (bus_.empty()) {
      std::string why = NotStarted("dbus-daemon (the session bus's address)", dbus_, busErr, START_BOUND);
      Stop();
      return why;
    }
  }
  return "";
}

void XServer::Stop() {
  kxsession::Stop(dbus_);
  kxsession::Stop(xvfb_);
  bus_.clear();
  display_.clear();
  if (!dir_.empty() && !getenv("KX_KEEP")) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  dir_.clear();
}

Env XServer::Environment() const {
  Env env = {{"DISPLAY", display_}, {"XAUTHORITY", xauthority_}, {"XDG_RUNTIME_DIR", runtime_}};
  if (!bus_.empty()) env.push_back({"DBUS_SESSION_BUS_ADDRESS", bus_});
  return env;
}

void XServer::Export() const {
  for (const auto& [k, v] : Environment()) setenv(k.c_str(), v.c_str(), 1);
}

std::string UnservedDisplay() {
  static std::string held;
  if (!held.empty()) return held;
  for (int n = 87; n < 400; ++n) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The abstract name every X server on Linux binds for its number: held
    // here (bound, never listening), no server can take the number, and a
    // client is refused at once.
    const int len = std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "/tmp/.X11-unix/X%d", n);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + len)) == 0) {
      held = ":" + std::to_string(n);
      return held;
    }
    close(fd);
  }
  return "";
}

}  // namespace kxsession
