// The message queue: order of posted, input and timer messages, coalesced
// ticks, timer restart and stop, re-entrant sends, nested modal loops that
// keep timers going and do not lose WM_QUIT, and an idle loop that sleeps.
#include <QMessageBox>
#include <QTimer>

#include "pm_fixture.h"

namespace pm {
unsigned long loopWakeups();
}

namespace {

using namespace pmfix;

constexpr ULONG UM_A = WM_USER + 1, UM_B = WM_USER + 2, UM_C = WM_USER + 3;

class Queue : public PmTest {};

// Takes messages with WinGetMsg until WM_QUIT, dispatching each.
int runLoop(HAB hab) {
  QMSG q;
  int n = 0;
  while (WinGetMsg(hab, &q, NULLHANDLE, 0, 0)) {
    WinDispatchMsg(hab, &q);
    ++n;
  }
  return n;
}

TEST_F(Queue, PostedMessagesComeFirstInOrderThenOneTickPerTimer) {
  HWND w = window();
  ASSERT_NE(w, NULLHANDLE);
  g_log.clear();
  WinStartTimer(hab, w, 7, 1);
  WinStartTimer(hab, w, 8, 1);
  QTest::qWait(60);  // both timers are many periods late now
  WinPostMsg(w, UM_A, MPFROMLONG(1), MPFROMLONG(2));
  WinPostMsg(w, UM_B, MPFROMLONG(3), nullptr);
  // The last posted message quits after the first round of ticks.
  g_react[WM_TIMER] = [&](HWND h, MPARAM, MPARAM) {
    if (only(WM_TIMER).size() == 2) {
      WinStopTimer(hab, h, 7);
      WinStopTimer(hab, h, 8);
      WinPostMsg(h, UM_C, nullptr, nullptr);
      WinPostMsg(h, WM_QUIT, nullptr, nullptr);
    }
    return MRESULT(nullptr);
  };
  runLoop(hab);
  const std::vector<Msg> expected = {
      {w, UM_A, 1, 2},
      {w, UM_B, 3, 0},
      {w, WM_TIMER, 7, 0},  // late ticks coalesce: one each, in the order they came due
      {w, WM_TIMER, 8, 0},
      {w, UM_C, 0, 0},
  };
  EXPECT_EQ(g_log, expected);
}

// A message posted from outside the layer's loop (a Qt event, as a menu
// command or a signal notice is) while a timer is already due: the loop
// hands out the posted message first, as it does one posted earlier.
TEST_F(Queue, MessagePostedFromAQtEventGoesBeforeADueTimer) {
  HWND w = window();
  ASSERT_NE(w, NULLHANDLE);
  WinStartTimer(hab, w, 7, 1);
  QTest::qWait(20);  // the tick is due now and waits to be handed out
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [w] { WinPostMsg(w, UM_A, MPFROMLONG(5), nullptr); }, Qt::QueuedConnection);
  QMSG q;
  ASSERT_TRUE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_EQ(q.msg, UM_A);
  ASSERT_TRUE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_EQ(q.msg, ULONG(WM_TIMER));
  WinStopTimer(hab, w, 7);
}

TEST_F(Queue, WinGetMsgReturnsFalseForQuitAndFiltersByWindowAndRange) {
  HWND a = window(), b = window();
  WinPostMsg(a, UM_A, nullptr, nullptr);
  WinPostMsg(b, UM_B, nullptr, nullptr);
  WinPostMsg(a, UM_C, nullptr, nullptr);
  QMSG q;
  ASSERT_TRUE(WinGetMsg(hab, &q, b, 0, 0));
  EXPECT_EQ(q.hwnd, b);
  EXPECT_EQ(q.msg, UM_B);
  ASSERT_TRUE(WinGetMsg(hab, &q, NULLHANDLE, UM_C, UM_C));
  EXPECT_EQ(q.msg, UM_C);
  ASSERT_TRUE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_EQ(q.msg, UM_A);
  WinPostMsg(a, WM_QUIT, nullptr, nullptr);
  EXPECT_FALSE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_EQ(q.msg, WM_QUIT);
  EXPECT_FALSE(WinPostMsg(0xBAD0, UM_A, nullptr, nullptr));
}

TEST_F(Queue, SendCallsTheProcedureAtOnceAndNests) {
  HWND w = window();
  g_log.clear();
  // UM_A sends UM_B to the same window from inside its own procedure; UM_B
  // answers with its parameter plus one.
  g_react[UM_B] = [](HWND, MPARAM mp1, MPARAM) { return MRFROMLONG(LONGFROMMP(mp1) + 1); };
  g_react[UM_A] = [](HWND h, MPARAM mp1, MPARAM) {
    LONG inner = LONGFROMMR(WinSendMsg(h, UM_B, mp1, nullptr));
    return MRFROMLONG(inner * 10);
  };
  EXPECT_EQ(LONGFROMMR(WinSendMsg(w, UM_A, MPFROMLONG(4), nullptr)), 50);
  const std::vector<Msg> expected = {{w, UM_A, 4, 0}, {w, UM_B, 4, 0}};
  EXPECT_EQ(g_log, expected);
  EXPECT_EQ(WinSendMsg(0xBAD0, UM_A, nullptr, nullptr), nullptr);
}

TEST_F(Queue, RestartingATimerReplacesItsPeriodAndStopEndsIt) {
  HWND w = window();
  ASSERT_TRUE(WinStartTimer(hab, w, 0, 60000));
  ASSERT_TRUE(WinStartTimer(hab, w, 0, 5));  // the long period is gone
  EXPECT_TRUE(pumpUntil([] { return only(WM_TIMER).size() >= 3; }));
  EXPECT_TRUE(WinStopTimer(hab, w, 0));
  EXPECT_FALSE(WinStopTimer(hab, w, 0));
  pmtest::Pump();  // a tick that was due before the stop is dropped with it
  size_t n = only(WM_TIMER).size();
  QTest::qWait(40);
  pmtest::Pump();
  EXPECT_EQ(only(WM_TIMER).size(), n);
  EXPECT_EQ(WinStartTimer(hab, 0xBAD0, 0, 10), 0u);
}

// Periods of 0, and "negative" ones that arrive as huge unsigned values,
// run at the 100 ms floor rather than spinning: over 350 ms such a timer
// ticks a handful of times at most.
TEST_F(Queue, ZeroAndNegativePeriodsDoNotSpin) {
  for (ULONG period : {0u, static_cast<ULONG>(-1), static_cast<ULONG>(-500), 0x80000000u}) {
    HWND w = window();
    g_log.clear();
    WinStartTimer(hab, w, 1, period);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 350) {
      pmtest::Pump();
      QTest::qWait(5);
    }
    size_t ticks = only(WM_TIMER).size();
    EXPECT_GE(ticks, 1u) << period;
    EXPECT_LE(ticks, 6u) << period;
    WinDestroyWindow(w);
  }
}

TEST_F(Queue, DestroyingAWindowStopsItsTimersAndDropsItsMessagesButNotQuit) {
  HWND a = window(), b = window();
  WinStartTimer(hab, a, 1, 1);
  QTest::qWait(20);
  WinPostMsg(a, UM_A, nullptr, nullptr);
  WinPostMsg(b, UM_B, nullptr, nullptr);
  WinPostMsg(a, WM_QUIT, nullptr, nullptr);
  g_log.clear();
  ASSERT_TRUE(WinDestroyWindow(a));
  EXPECT_FALSE(WinDestroyWindow(a));
  const std::vector<Msg> destroyed = {{a, WM_DESTROY, 0, 0}};
  EXPECT_EQ(g_log, destroyed);
  g_log.clear();
  EXPECT_EQ(runLoop(hab), 1);
  const std::vector<Msg> rest = {{b, UM_B, 0, 0}};
  EXPECT_EQ(g_log, rest);
}

// A message box waits in its own loop; the timer of another window keeps
// ticking meanwhile, and a message posted before it opened is handled too.
TEST_F(Queue, TimersAndPostedMessagesGoOnInsideAModalLoop) {
  HWND w = window();
  WinPostMsg(w, UM_A, nullptr, nullptr);
  WinStartTimer(hab, w, 3, 10);
  g_log.clear();
  int ticksWhileOpen = 0;
  g_react[WM_TIMER] = [&](HWND, MPARAM, MPARAM) {
    if (pmtest::ActiveModal() != NULLHANDLE) ++ticksWhileOpen;
    if (ticksWhileOpen == 3) {
      // Answer the box with a real key press on it.
      QTest::keyClick(pmtest::Widget(pmtest::ActiveModal()), Qt::Key_Return);
    }
    return MRESULT(nullptr);
  };
  ULONG r = WinMessageBox(HWND_DESKTOP, w, "Waiting", "Title", 0, MB_OK | MB_WARNING | MB_MOVEABLE);
  EXPECT_EQ(r, MBID_OK);
  EXPECT_GE(ticksWhileOpen, 3);
  ASSERT_FALSE(g_log.empty());
  EXPECT_EQ(g_log.front(), (Msg{w, UM_A, 0, 0}));
  EXPECT_EQ(pmtest::ActiveModal(), NULLHANDLE);
}

// WM_QUIT taken by a nested loop ends it and is still there for the outer
// loop, through two levels of nesting.
TEST_F(Queue, QuitTakenInNestedLoopsReachesTheMainLoop) {
  HWND w = window();
  int opened = 0;
  pmtest::SetModalHook([&](HWND) {
    if (++opened == 1) {
      WinMessageBox(HWND_DESKTOP, w, "Inner", "T", 0, MB_OK);  // the quit arrives in here
    }
  });
  g_react[UM_A] = [&](HWND h, MPARAM, MPARAM) {
    WinPostMsg(h, WM_QUIT, nullptr, nullptr);
    return MRESULT(nullptr);
  };
  WinPostMsg(w, UM_A, nullptr, nullptr);
  EXPECT_EQ(WinMessageBox(HWND_DESKTOP, w, "Outer", "T", 0, MB_OK), MBID_ERROR);  // unanswered
  EXPECT_EQ(opened, 2);
  QMSG q;
  EXPECT_FALSE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
  EXPECT_EQ(q.msg, WM_QUIT);
}

// With nothing to do, WinGetMsg blocks in the event dispatcher: over about
// a second it neither returns nor wakes up more than a few times.
TEST_F(Queue, IdleLoopSleeps) {
  HWND w = window();
  unsigned long before = pm::loopWakeups();
  QMSG q;
  bool returned = false;
  // A single-shot Qt timer (not a layer timer) posts WM_QUIT after ~1 s;
  // nothing else is going on.
  QTimer::singleShot(1000, [&] { WinPostMsg(w, WM_QUIT, nullptr, nullptr); });
  while (WinGetMsg(hab, &q, NULLHANDLE, 0, 0)) {
    returned = true;
    WinDispatchMsg(hab, &q);
  }
  EXPECT_FALSE(returned);
  EXPECT_LT(pm::loopWakeups() - before, 20u);
}

}  // namespace
