#include "tests/support/tmux_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#ifndef KX_TMUX_PATH
#define KX_TMUX_PATH "tmux"
#endif

namespace kxsession {
namespace {

// Whether something listens on the socket: only then may a client be
// run, since a client that finds no server starts one of its own (a
// daemon, outside the test's reach).
bool Listening(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string RunToEnd(const std::vector<std::string>& argv, int* status) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (status) *status = st;
  return text;
}

std::string TmuxServer::Start() {
  Stop();
  dir_ = TempDir("kx-tmux");
  if (dir_.empty()) return "no temporary folder for tmux";
  socket_ = dir_ + "/socket";
  const std::string err = dir_ + "/tmux.err";
  SpawnOptions o;
  o.errFile = o.outFile = err;  // a server left behind must not hold the test's output open
  pid_ = Spawn({KX_TMUX_PATH, "-D", "-S", socket_, "-f", "/dev/null"}, o);
  const auto end = std::chrono::steady_clock::now() + START_BOUND;
  while (!Listening(socket_)) {
    if (!Running(pid_) || std::chrono::steady_clock::now() > end) {
      std::string why = NotStarted("the tmux server (its socket " + socket_ + ")", pid_, err, START_BOUND);
      Stop();
      return why;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

void TmuxServer::Stop() {
  if (pid_ > 0) {
    // Closing its panes hangs their terminals up: what runs in them ends
    // with the server.
    RunToEnd({KX_TMUX_PATH, "-S", socket_, "kill-server"});
    kxsession::Stop(pid_);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  dir_.clear();
}

std::string TmuxServer::Run(const std::vector<std::string>& args, int* status) const {
  if (pid_ <= 0 || !Listening(socket_)) {
    if (status) *status = -1;
    return "";
  }
  std::vector<std::string> argv = {KX_TMUX_PATH, "-S", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv, status);
}

}  // namespace kxsession
