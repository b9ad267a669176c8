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

namespace xsession {

constexpr int SCREEN_W = 1024, SCREEN_H = 768;

inline pid_t xvfbPid = -1;
inline std::string display;

// Xvfb picks a free display itself and tells us its number (-displayfd), so
// parallel runs never race for one. DISPLAY names it for every process the
// tests start.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    xvfbPid = fork();
    if (xvfbPid == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const std::string screen = std::to_string(SCREEN_W) + "x" + std::to_string(SCREEN_H) + "x24";
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execl(KX_XVFB, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
            "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display = ":" + number;
    setenv("DISPLAY", display.c_str(), 1);
  }
  void TearDown() override {
    if (xvfbPid > 0) {
      kill(xvfbPid, SIGTERM);
      waitpid(xvfbPid, nullptr, 0);
    }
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
bool WaitFor(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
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
  }, std::chrono::seconds(10));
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
