// Shared by the window layer's own tests: a fresh layer per test, a window
// procedure that records every message it gets, and a bounded wait that
// keeps the layer's loop going.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <functional>
#include <map>
#include <vector>

#include "pm/pm.h"
#include "tests/pmtest/pmtest.h"

namespace pmfix {

struct Msg {
  HWND hwnd;
  ULONG msg;
  LONG mp1, mp2;
  bool operator==(const Msg& o) const { return hwnd == o.hwnd && msg == o.msg && mp1 == o.mp1 && mp2 == o.mp2; }
};

inline std::ostream& operator<<(std::ostream& os, const Msg& m) {
  return os << "{hwnd " << m.hwnd << ", msg 0x" << std::hex << m.msg << std::dec << ", " << m.mp1 << ", " << m.mp2
            << "}";
}

// Messages seen by RecordingProc, in order; messages listed in `ignored`
// (paint, for example) are left out of the log.
inline std::vector<Msg> g_log;
inline std::vector<ULONG> g_ignored;
// Per-message reactions run after logging; their result is returned.
inline std::map<ULONG, std::function<MRESULT(HWND, MPARAM, MPARAM)>> g_react;

inline MRESULT RecordingProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  bool ignored = false;
  for (ULONG i : g_ignored) ignored |= (i == msg);
  if (!ignored) g_log.push_back({hwnd, msg, LONGFROMMP(mp1), LONGFROMMP(mp2)});
  auto it = g_react.find(msg);
  if (it != g_react.end()) return it->second(hwnd, mp1, mp2);
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// Only the messages of one kind, for tests that look at one stream.
inline std::vector<Msg> only(ULONG msg) {
  std::vector<Msg> out;
  for (const Msg& m : g_log)
    if (m.msg == msg) out.push_back(m);
  return out;
}

class PmTest : public ::testing::Test {
 protected:
  HAB hab = NULLHANDLE;
  HMQ hmq = NULLHANDLE;

  void SetUp() override {
    pmtest::Reset();
    g_log.clear();
    g_ignored = {WM_PAINT};
    g_react.clear();
    hab = WinInitialize(0);
    ASSERT_NE(hab, NULLHANDLE);
    hmq = WinCreateMsgQueue(hab, 0);
    ASSERT_NE(hmq, NULLHANDLE);
    ASSERT_TRUE(WinRegisterClass(hab, "Recorder", RecordingProc, 0, 0));
  }
  void TearDown() override {
    pmtest::Reset();
    g_react.clear();
  }

  // A plain top-level window of the recording class.
  HWND window(LONG cx = 200, LONG cy = 100) {
    return WinCreateWindow(HWND_DESKTOP, "Recorder", "", 0, 10, 10, cx, cy, NULLHANDLE, HWND_TOP, 1, nullptr,
                           nullptr);
  }

  // Runs the layer's loop without blocking until `done` holds or the bound
  // (generous: this is a wait, not a speed check) runs out.
  static bool pumpUntil(const std::function<bool()>& done, int boundMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
      if (t.elapsed() > boundMs) return false;
      pmtest::Pump();
      if (done()) break;
      QTest::qWait(2);
    }
    return true;
  }
};

}  // namespace pmfix
