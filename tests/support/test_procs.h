// The programs a test starts beside the one it tests (X servers, buses,
// tmux, services) and the program under test itself: each in a process
// group of its own, so that stopping it stops whatever it started too,
// and each recorded so that it is stopped however the test ends: at its
// teardown, at exit, on a fatal signal, and (through the parent-death
// signal) when the test process is killed outright.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kxsession {

using Env = std::vector<std::pair<std::string, std::string>>;

struct SpawnOptions {
  Env env;               // set in the child over the test's environment
  std::string cwd;       // "" keeps the test's
  std::string errFile;   // the child's stderr (appended); "" discards it
  std::string outFile;   // its stdout; "" keeps the test's
  int stdinFd = -1;      // becomes its stdin; -1 gives it /dev/null
  std::vector<int> keepFds;  // descriptors it inherits (all others close)
};

// Starts argv[0] (a path, or a name looked up on PATH). The child is a
// process group leader; -1 when fork failed.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});
// The common case: an environment over the test's, a folder, a stderr file.
pid_t Spawn(const std::vector<std::string>& argv, const Env& env, const std::string& cwd, const std::string& errFile);

// Stops a process Spawn started and everything in its group: SIGTERM,
// then SIGKILL after `grace`. Reaps it and sets pid to -1; gives its wait
// status (or -1 when it had to be killed).
int Stop(pid_t& pid, std::chrono::milliseconds grace = std::chrono::seconds(10));

// Whether it is still running (reaps it when it is not; *status gets its
// wait status then).
bool Running(pid_t pid, int* status = nullptr);

// Forgets a process this test reaped itself (by waitpid), so that its
// group is not signalled again once its pid is reused.
void Forget(pid_t pid);

// A line the child writes to the read end `fd` (the -displayfd and
// --print-address protocol), waiting at most `bound` and no longer than
// `pid` runs. "" when it ended, closed the pipe or the bound ran out.
std::string ReadLine(int fd, pid_t pid, std::chrono::milliseconds bound);

// The file's text ("" when there is none), for failure messages.
std::string Slurp(const std::string& path);

// Why a program did not start, for a failure message: what was waited
// for, whether the process still runs or how it ended, and its stderr.
std::string NotStarted(const std::string& what, pid_t pid, const std::string& errFile,
                       std::chrono::milliseconds bound);

// A fresh folder under the temporary directory, mode 0700.
std::string TempDir(const std::string& prefix);

// How long a test waits for a program it starts to be ready. A loaded CI
// machine running the sanitizer build can take tens of seconds to start
// an X server or a Qt program; a wait ends as soon as the state is there.
constexpr std::chrono::seconds START_BOUND{90};

}  // namespace kxsession
