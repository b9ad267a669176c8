// Base services and bring-up: WinInitialize refusing platforms it cannot
// reach (instead of Qt ending the process), the priority mapping onto nice
// values for every thread, the beep without a display, and a second
// initialisation after a reset. Each case that changes the process runs in
// a fresh child process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "pm/pm.h"
#include "tests/pmtest/pmtest.h"
#include "tests/support/x_server.h"

namespace {

class Base : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exits 10 when WinInitialize failed, 11 when it gave an anchor block.
[[noreturn]] void initializeWith(const char* platform, const char* display, const char* wayland) {
  auto set = [](const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  };
  set("QT_QPA_PLATFORM", platform);
  set("DISPLAY", display);
  set("WAYLAND_DISPLAY", wayland);
  setenv("XDG_RUNTIME_DIR", "/nonexistent-kx-runtime", 1);
  unsetenv("XDG_SESSION_TYPE");
  std::_Exit(WinInitialize(0) == NULLHANDLE ? 10 : 11);
}

TEST_F(Base, WinInitializeFailsInsteadOfAbortingWhenNoDisplayCanBeOpened) {
  struct Case {
    const char* what;
    const char* platform;
    const char* display;
    const char* wayland;
    int code;
  } cases[] = {
      {"xcb, no DISPLAY", "xcb", nullptr, nullptr, 10},
      {"xcb, nobody on the display", "xcb", kxsession::UnservedDisplay().c_str(), nullptr, 10},
      {"xcb over TCP to a closed port", "xcb", "127.0.0.1:87", nullptr, 10},
      {"default platform, no DISPLAY", nullptr, nullptr, nullptr, 10},
      {"wayland, no compositor", "wayland", nullptr, "kx-none", 10},
      {"offscreen always works", "offscreen", nullptr, nullptr, 11},
      {"the first usable of a list", "xcb;offscreen", nullptr, nullptr, 11},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(initializeWith(c.platform, c.display, c.wayland), ::testing::ExitedWithCode(c.code), "") << c.what;
  }
}

int niceOf(pid_t tid) {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

// Lowers the priority with a second thread running, then checks both
// threads; exits 0 when all is as documented.
[[noreturn]] void lowerPriority() {
  std::atomic<pid_t> other{0};
  std::atomic<bool> stop{false};
  std::thread t([&] {
    other = static_cast<pid_t>(syscall(SYS_gettid));
    while (!stop) std::this_thread::yield();
  });
  while (!other) std::this_thread::yield();
  int code = 0;
  if (DosSetPriority(PRTYS_PROCESS, PRTYC_REGULAR, -5, 0) != NO_ERROR) code = 1;
  else if (niceOf(0) != 3) code = 2;  // -(-5) * 20 / 31
  else if (niceOf(other) != 3) code = 3;
  else if (DosSetPriority(PRTYS_PROCESS, PRTYC_REGULAR, -31, 0) != NO_ERROR || niceOf(0) != 19) code = 4;
  stop = true;
  t.join();
  std::_Exit(code);
}

TEST_F(Base, PriorityDeltaBecomesANiceValueForEveryThread) {
  EXPECT_EXIT(lowerPriority(), ::testing::ExitedWithCode(0), "");
}

// Raising needs privilege: either it is granted and applied, or refused
// with the priority left as it was.
[[noreturn]] void raisePriority() {
  int before = niceOf(0);
  APIRET rc = DosSetPriority(PRTYS_PROCESS, PRTYC_REGULAR, 31, 0);
  if (rc == NO_ERROR) std::_Exit(niceOf(0) == -20 ? 0 : 1);
  if (rc == ERROR_ACCESS_DENIED) std::_Exit(niceOf(0) == before ? 0 : 2);
  std::_Exit(3);
}

TEST_F(Base, RaisingPriorityIsAppliedOrRefusedCleanly) {
  EXPECT_EXIT(raisePriority(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Base, BadPriorityArgumentsAreRefusedWithoutChange) {
  int before = niceOf(0);
  EXPECT_EQ(DosSetPriority(PRTYS_PROCESS, PRTYC_REGULAR, 32, 0), ERROR_INVALID_PDELTA);
  EXPECT_EQ(DosSetPriority(PRTYS_PROCESS, PRTYC_REGULAR, -32, 0), ERROR_INVALID_PDELTA);
  EXPECT_EQ(DosSetPriority(PRTYS_PROCESS, 3, 0, 0), ERROR_INVALID_PCLASS);
  EXPECT_EQ(DosSetPriority(1, PRTYC_REGULAR, 0, 0), ERROR_INVALID_SCOPE);
  EXPECT_EQ(niceOf(0), before);
}

TEST_F(Base, BeepNeedsNoDisplay) {
  EXPECT_EQ(DosBeep(60, 1), NO_ERROR);
  EXPECT_EQ(DosBeep(36, 1), ERROR_INVALID_FREQUENCY);
  EXPECT_EQ(DosBeep(32768, 1), ERROR_INVALID_FREQUENCY);
}

// Anchor block and queue: one queue per anchor block, and the layer can be
// brought up again in the same process after a reset or WinTerminate.
TEST_F(Base, InitialiseTerminateAndAgain) {
  for (int round = 0; round < 3; ++round) {
    HAB hab = WinInitialize(0);
    ASSERT_NE(hab, NULLHANDLE) << round;
    EXPECT_EQ(WinInitialize(0), hab);
    HMQ hmq = WinCreateMsgQueue(hab, 0);
    ASSERT_NE(hmq, NULLHANDLE);
    EXPECT_EQ(WinCreateMsgQueue(hab, 0), NULLHANDLE);
    EXPECT_TRUE(WinPostMsg(NULLHANDLE, WM_USER, nullptr, nullptr));
    if (round == 1) {
      pmtest::Reset();  // drops the queue too
    } else {
      EXPECT_TRUE(WinDestroyMsgQueue(hmq));
      EXPECT_FALSE(WinDestroyMsgQueue(hmq));
      EXPECT_TRUE(WinTerminate(hab));
      EXPECT_FALSE(WinTerminate(hab));
    }
    HAB next = WinInitialize(0);
    HMQ q2 = WinCreateMsgQueue(next, 0);
    ASSERT_NE(q2, NULLHANDLE);
    pmtest::Pump();  // the message posted before is gone with the old queue
    QMSG m;
    WinPostMsg(NULLHANDLE, WM_QUIT, nullptr, nullptr);
    EXPECT_FALSE(WinGetMsg(next, &m, NULLHANDLE, 0, 0));
    EXPECT_EQ(m.msg, WM_QUIT);
    pmtest::Reset();
  }
}

}  // namespace
