// The helper thread behind MayBlock: one per process, started at the first
// call that needs it, given one call at a time.
#include "core/mayblock.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/deadline.h"
#include "core/busy_wait.h"

bool usernetCallsMayBlock = false;

namespace {

struct Helper {
  std::mutex lock;
  std::condition_variable changed;
  void (*job)(void*) = nullptr;
  void* arg = nullptr;
  bool done = false;
};

// A child made by fork() has no helper thread, whatever its parent had, and
// may have inherited the helper's lock taken: it starts one of its own.
// The old one is never freed; a stuck call may still be using it.
Helper* helper = nullptr;
pid_t helperPid = 0;
bool waiting = false;
int64_t heldUpSince = 0;
// A call made by a job already on the helper thread (a step of several
// calls given as one job) is simply made.
thread_local bool onHelper = false;

void Serve(Helper* h) {
  onHelper = true;
  std::unique_lock<std::mutex> hold(h->lock);
  for (;;) {
    h->changed.wait(hold, [h] { return h->job != nullptr; });
    void (*job)(void*) = h->job;
    hold.unlock();
    job(h->arg);
    hold.lock();
    h->job = nullptr;
    h->done = true;
    h->changed.notify_all();
  }
}

// The helper only makes calls: every signal is the program's thread's. A
// stop signal taken on the helper would go unseen by a program that waits
// for it there, and could cut a lock request short with EINTR.
void StartHelper(Helper* h) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread(Serve, h).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

int64_t HeldUpCallSinceNs() { return heldUpSince; }

// Only remote and user-space file systems: a local disk answers or fails.
bool FileSystemMayBlock(long type) {
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
    case 0x6969:      // NFS
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2/3
    case 0x517B:      // SMB
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x01021997:  // 9P
    case 0x65735546:  // FUSE
      return true;
    default:
      return false;
  }
}

// The wait gives the helper a moment first: a server that answers, as it
// almost always does, costs no busy pointer and no painting. Past that the
// wait shows and the windows are painted every few milliseconds; input is
// not delivered meanwhile (the busy sink drops it when the wait ends).
void RunMayBlock(void (*job)(void*), void* arg) {
  if (waiting || onHelper) {
    job(arg);
    return;
  }
  if (!helper || helperPid != getpid()) {
    helper = new Helper;
    helperPid = getpid();
    StartHelper(helper);
  }
  Helper* h = helper;
  waiting = true;
  const int64_t handedOver = MonotonicNs();
  std::unique_lock<std::mutex> hold(h->lock);
  h->done = false;
  h->arg = arg;
  h->job = job;
  h->changed.notify_all();
  if (!h->changed.wait_for(hold, std::chrono::milliseconds(MAY_BLOCK_NOTICE_MS), [h] { return h->done; })) {
    heldUpSince = handedOver;
    BusyWait busy;
    busy.Begin();
    while (!h->done) {
      hold.unlock();
      busy.Pump();
      hold.lock();
      h->changed.wait_for(hold, std::chrono::milliseconds(MAY_BLOCK_PUMP_MS), [h] { return h->done; });
    }
    hold.unlock();
    heldUpSince = 0;
    busy.End();
  }
  waiting = false;
}
