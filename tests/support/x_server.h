// An X session of the test's own: a virtual X server (Xvfb) on a display
// number it picks itself, readable only with the session's own cookie, a
// runtime folder and, when asked, a session bus. Ready means a client has
// really connected, not only that the server wrote its number: a program
// started afterwards finds the display open. Everything it started is
// stopped at Stop, at exit, and when the test process dies.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/test_procs.h"

namespace kxsession {

struct XOptions {
  int width = 1024, height = 768;
  // A session bus (dbus-daemon --session) whose address the session's
  // environment names. Tests that bring their own bus leave it out.
  bool sessionBus = true;
  static XOptions Screen(int w, int h, bool bus = true) {
    XOptions o;
    o.width = w, o.height = h, o.sessionBus = bus;
    return o;
  }
};

class XServer {
 public:
  XServer() = default;
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  ~XServer() { Stop(); }

  // "" once the server takes clients (and the bus answers); else which
  // process did not start and why, with its stderr.
  std::string Start(const XOptions& options = {});
  void Stop();

  // DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS
  // (when there is a bus) set in this process, so that every program the
  // test starts is in the session.
  void Export() const;
  Env Environment() const;

  const std::string& display() const { return display_; }
  const std::string& dir() const { return dir_; }
  const std::string& xauthority() const { return xauthority_; }
  const std::string& runtimeDir() const { return runtime_; }
  const std::string& busAddress() const { return bus_; }
  pid_t serverPid() const { return xvfb_; }

 private:
  std::string dir_, display_, xauthority_, runtime_, bus_;
  pid_t xvfb_ = -1, dbus_ = -1;
};

// A display number on which no X server can be reached, held for as
// long as the process lives (a server that tries the number fails to take
// it), for the cases about a display that is not there.
std::string UnservedDisplay();

}  // namespace kxsession
