// The X session an end-to-end test executable shares among its cases: a
// virtual X server of its own, started before the first case and stopped
// after the last, and the few ways the tests look at it as a user would
// (xdotool for windows and keys, the pointer's shape through XFixes).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QString>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/x_environment.h"

namespace xsession {

constexpr int SCREEN_W = 1024, SCREEN_H = 768;

inline std::string display;

// The executable's X session (tests/support): its own server, cookie,
// runtime folder and session bus, exported to every process the tests
// start, and stopped however the run ends.
class XvfbEnvironment : public kxsession::XServerEnvironment {
 public:
  XvfbEnvironment() : kxsession::XServerEnvironment(kxsession::XOptions::Screen(SCREEN_W, SCREEN_H)) {}
  void SetUp() override {
    kxsession::XServerEnvironment::SetUp();
    display = server().display();
  }
};

inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string Xdotool(const std::string& args) {
  return Shell(std::string(KX_XDOTOOL) + " " + args + " 2>/dev/null");
}

template <typename F>
bool WaitFor(F condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// The window's pels as the X server holds them (ImageMagick's import),
// kept in `file`.
inline QImage Screenshot(const std::string& id, const std::string& file) {
  Shell("import -display " + display + " -window " + id + " " + file + " 2>/dev/null");
  return QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32);
}

// The one visible window whose title is exactly `title` (a pattern for
// xdotool), once there is one; "" after the bound.
inline std::string WaitForTitled(const std::string& title) {
  std::string id;
  WaitFor([&] {
    id = Xdotool("search --onlyvisible --name '" + title + "'");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return !id.empty() && id.find('\n') == std::string::npos;
  });
  return id.find('\n') == std::string::npos ? id : "";
}

// Gives the window the keyboard (there is no window manager to do it) and
// waits until the X server reports it as the focus window.
inline bool FocusWindow(const std::string& id) {
  return WaitFor([&] {
    Xdotool("windowfocus --sync " + id);
    std::string focus = Xdotool("getwindowfocus");
    while (!focus.empty() && focus.back() == '\n') focus.pop_back();
    return focus == id;
  }, std::chrono::seconds(30));
}

// The pointer as the X server shows it: its size and pels, so that two
// shapes can be told apart.
inline std::vector<unsigned long> PointerImage() {
  std::vector<unsigned long> out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  if (XFixesCursorImage* c = XFixesGetCursorImage(d)) {
    out.push_back(c->width);
    out.push_back(c->height);
    out.insert(out.end(), c->pixels, c->pixels + size_t(c->width) * c->height);
    XFree(c);
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace xsession
