#include "tests/support/test_procs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kxsession {
namespace {

// The groups still running, readable from a signal handler: no locks, no
// allocation. A test starts a handful; the slots are reused.
constexpr int SLOTS = 256;
std::atomic<pid_t> groups[SLOTS];
std::atomic<pid_t> owner{0};

void Remember(pid_t pid) {
  for (auto& slot : groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

// Kills every recorded group. Only the process that started them does it:
// a forked child (a death test, an in-process program run) that exits
// must not take the parent's X server with it.
void KillAll() {
  if (owner.load() != getpid()) return;
  for (auto& slot : groups) {
    pid_t pid = slot.exchange(0);
    // Only a child not yet reaped: a reaped one's number may be reused.
    siginfo_t info{};
    if (pid > 0 && waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) killpg(pid, SIGKILL);
  }
}

constexpr int FATAL[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGABRT};
struct sigaction previous[sizeof FATAL / sizeof FATAL[0]];

void OnFatal(int sig) {
  KillAll();
  for (size_t i = 0; i < sizeof FATAL / sizeof FATAL[0]; ++i)
    if (FATAL[i] == sig) sigaction(sig, &previous[i], nullptr);
  raise(sig);
}

void InstallOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  owner = getpid();
  std::atexit(KillAll);
  struct sigaction sa {};
  sa.sa_handler = OnFatal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < sizeof FATAL / sizeof FATAL[0]; ++i) sigaction(FATAL[i], &sa, &previous[i]);
}

// In the child between fork and exec: only async-signal-safe calls and
// what the C library does without locks held by other threads.
[[noreturn]] void Child(const std::vector<std::string>& argv, const SpawnOptions& o, pid_t parent) {
  setpgid(0, 0);
  // Killed with the test process, however that one ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(126);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : FATAL) signal(sig, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
  for (const auto& [k, v] : o.env) setenv(k.c_str(), v.c_str(), 1);
  int in = o.stdinFd >= 0 ? o.stdinFd : open("/dev/null", O_RDONLY);
  if (in != 0) dup2(in, 0);
  int err = o.errFile.empty() ? open("/dev/null", O_WRONLY) : open(o.errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (err >= 0 && err != 2) dup2(err, 2);
  if (!o.outFile.empty()) {
    int out = open(o.outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0 && out != 1) dup2(out, 1);
  }
  std::vector<int> keep = o.keepFds;
  std::sort(keep.begin(), keep.end());
  int from = 3;
  for (int fd : keep) {
    if (fd < from) continue;
    if (fd > from) close_range(unsigned(from), unsigned(fd - 1), 0);
    fcntl(fd, F_SETFD, 0);
    from = fd + 1;
  }
  close_range(unsigned(from), ~0U, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  InstallOnce();
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) Child(argv, options, parent);
  if (pid < 0) return -1;
  // Also here, so that a Stop right after the fork finds the group.
  setpgid(pid, pid);
  Remember(pid);
  return pid;
}

pid_t Spawn(const std::vector<std::string>& argv, const Env& env, const std::string& cwd, const std::string& errFile) {
  SpawnOptions o;
  o.env = env;
  o.cwd = cwd;
  o.errFile = errFile;
  return Spawn(argv, o);
}

void Forget(pid_t pid) {
  for (auto& slot : groups) {
    pid_t p = pid;
    slot.compare_exchange_strong(p, 0);
  }
}

bool Running(pid_t pid, int* status) {
  if (pid <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid, &st, WNOHANG);
  if (r == 0) return true;
  if (r == pid) {
    // What it started may outlive it: the group goes with it.
    killpg(pid, SIGKILL);
    Forget(pid);
    if (status) *status = st;
  }
  return false;
}

int Stop(pid_t& pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return -1;
  const pid_t p = pid;
  pid = -1;
  siginfo_t info{};
  // Reaped already by the test: its pid may be someone else's by now.
  if (waitid(P_PID, id_t(p), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    Forget(p);
    return -1;
  }
  if (info.si_pid != p) {
    killpg(p, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      info.si_pid = 0;
      if (waitid(P_PID, id_t(p), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == p) break;
    }
  }
  const bool ended = info.si_pid == p;
  // The leader is gone or overdue: whatever is left in its group goes
  // now, while the unreaped leader keeps the group's id from being reused.
  killpg(p, SIGKILL);
  int st = 0;
  pid_t r = waitpid(p, &st, 0);
  Forget(p);
  return r == p && ended ? st : -1;
}

std::string ReadLine(int fd, pid_t pid, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, int(std::min<long long>(left.count(), 200)));
    if (r < 0 && errno != EINTR) return "";
    if (r > 0) {
      char c;
      ssize_t n = read(fd, &c, 1);
      if (n <= 0) return "";
      if (c == '\n') return line;
      line += c;
    } else if (r == 0 && pid > 0) {
      siginfo_t info{};
      if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return "";
    }
  }
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string NotStarted(const std::string& what, pid_t pid, const std::string& errFile,
                       std::chrono::milliseconds bound) {
  std::ostringstream m;
  m << what << " was not ready within " << bound.count() / 1000.0 << " s; ";
  siginfo_t info{};
  if (pid <= 0) {
    m << "it could not be started";
  } else if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
    if (info.si_code == CLD_EXITED) m << "it exited with status " << info.si_status;
    else m << "it was killed by signal " << info.si_status;
  } else {
    m << "it is still running (pid " << pid << ")";
  }
  if (!errFile.empty()) {
    std::string err = Slurp(errFile);
    if (err.size() > 4000) err = "..." + err.substr(err.size() - 4000);
    m << "; its stderr:\n" << (err.empty() ? std::string("(empty)") : err);
  }
  return m.str();
}

std::string TempDir(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(t.data())) return "";
  return t;
}

}  // namespace kxsession
