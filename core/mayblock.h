// Calls on the usernet file that a file server can hold up for seconds: a
// restarted NFS server answers nothing while it is down and refuses locks
// through its grace period, and the client waits in the kernel all the
// while, past any signal but a fatal one. On such a file system each of
// these calls runs on a helper thread while the program's thread waits for
// it; a call that does not return at once shows the wait (the busy
// pointer) and keeps the windows painting until it does. Elsewhere the
// call is made directly, as before.
#pragma once

#include <cerrno>
#include <cstdint>

// Whether the usernet file's calls go through the helper thread. Set by
// OpenUsernetFile from the file system the file lives on.
extern bool usernetCallsMayBlock;

// A call that has not returned after this many milliseconds shows the wait.
constexpr int MAY_BLOCK_NOTICE_MS = 100;
// While the wait shows, the windows are painted this often.
constexpr int MAY_BLOCK_PUMP_MS = 20;

// Whether a file system of this statfs type can hold a call up for seconds:
// the network ones (NFS, SMB, Ceph, AFS, 9P) and FUSE, whose server is a
// process of its own.
bool FileSystemMayBlock(long type);

// While a call is held up past the notice time (asked from inside the
// wait's pump): when it was handed to the helper, on the monotonic clock.
// 0 at any other time. A front end that says how long the wait has lasted
// reads it here.
int64_t HeldUpCallSinceNs();

// Runs job(arg) on the helper thread and returns when it has run; see
// MayBlock. A call made while another one is outstanding (from inside the
// wait's painting) or by a job on the helper itself runs directly, so a
// step of several calls can go to the helper as one job, each of its calls
// still wrapped on its own.
void RunMayBlock(void (*job)(void*), void* arg);

// Runs `call` and returns its result, with errno as the call left it.
template <class F>
auto MayBlock(F call) -> decltype(call()) {
  if (!usernetCallsMayBlock) return call();
  using Result = decltype(call());
  struct Job {
    F* call;
    Result result;
    int error;
  } job{&call, {}, 0};
  RunMayBlock(
      [](void* p) {
        Job* j = static_cast<Job*>(p);
        j->result = (*j->call)();
        j->error = errno;
      },
      &job);
  errno = job.error;
  return job.result;
}
