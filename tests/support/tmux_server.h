// A tmux server of the test's own: started in the foreground (-D) as the
// test's child, on a socket in a private folder, so that no other test,
// and no sysop's tmux, shares it, and it goes with the test however the
// test ends. Clients name the socket (-S).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/test_procs.h"

namespace kxsession {

class TmuxServer {
 public:
  TmuxServer() = default;
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;
  ~TmuxServer() { Stop(); }

  // "" once the server takes clients; else why not, with its stderr.
  std::string Start();
  void Stop();
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Runs a tmux client command against this server; its stdout, and in
  // *status its wait status.
  std::string Run(const std::vector<std::string>& args, int* status = nullptr) const;
  const std::string& socket() const { return socket_; }

 private:
  std::string dir_, socket_;
  pid_t pid_ = -1;
};

// Runs a program with arguments (no shell) to its end; its stdout, and in
// *status its wait status.
std::string RunToEnd(const std::vector<std::string>& argv, int* status = nullptr);

}  // namespace kxsession
