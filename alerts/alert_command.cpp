// The alert command: posix_spawn with an argument vector and an environment
// of our own, so nothing the board writes (a caller's name) ever reaches a
// shell. The child gets only standard input, output and error: every other
// descriptor (the usernet file, the display connection, the bus) is closed
// in it, and it starts with the default signal actions and an empty mask,
// whatever this process ignores or blocks.
#include "alerts/alert_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/decimal.h"

extern char** environ;

namespace {

struct Running {
  pid_t pid;
  unsigned node;
};
std::vector<Running> running;

void (*failureSink)(const char* text) = nullptr;
bool failureReported = false;
bool outputDiscarded = false;

// Command names in the report are cut, so the line stays one line.
constexpr int REPORT_NAME_MAX = 120;

void ReportFailure(const char* text) {
  if (failureReported) return;
  failureReported = true;
  if (failureSink) {
    failureSink(text);
  } else {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
  }
}

bool IsOurVariable(const char* entry) { return std::strncmp(entry, "KESTRIX2_", 9) == 0; }

}  // namespace

AlertRun RunAlertCommand(const char* command, NodeEvent event, unsigned n, const NodeRecord& record) {
  ReapAlertCommands();
  if (AlertCommandRunning(n)) return ALERT_RUN_BUSY;

  char nodeText[DECIMAL_DIGITS_MAX + 1];
  nodeText[FormatDecimal(n, nodeText)] = '\0';
  const std::string eventText = NodeEventName(event);
  const std::string status = StatusFlagText(record.statusFlag);  // ASCII
  const std::string caller = FieldUtf8(record.name, REC_NAME_LEN);
  const std::string city = FieldUtf8(record.city, REC_CITY_LEN);

  const char* argv[] = {command, eventText.c_str(), nodeText, status.c_str(), caller.c_str(), city.c_str(),
                        nullptr};
  // The environment passed on, less any KESTRIX2_ values of our own parent,
  // then this alert's.
  const std::string vars[] = {"KESTRIX2_EVENT=" + eventText, std::string("KESTRIX2_NODE=") + nodeText,
                              "KESTRIX2_STATUS=" + status, "KESTRIX2_CALLER=" + caller,
                              "KESTRIX2_CITY=" + city};
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (!IsOurVariable(*e)) envp.push_back(*e);
  for (const std::string& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outputDiscarded) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const bool searchPath = std::strchr(command, '/') == nullptr;
  int rc = (searchPath ? posix_spawnp : posix_spawn)(&pid, command, &actions, &attr,
                                                      const_cast<char* const*>(argv), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    char text[REPORT_NAME_MAX + 100];
    std::snprintf(text, sizeof text, "Alert command %.*s failed: %s", REPORT_NAME_MAX, command,
                  std::strerror(rc));
    ReportFailure(text);
    return ALERT_RUN_FAILED;
  }
  running.push_back({pid, n});
  return ALERT_RUN_STARTED;
}

// Each child is asked for by its own pid, so a child of someone else's in
// this process (none today) is never collected here.
void ReapAlertCommands() {
  for (size_t i = 0; i < running.size();) {
    int status = 0;
    pid_t got = waitpid(running[i].pid, &status, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR)) {
      ++i;
      continue;
    }
    if (got == running[i].pid) {
      char text[100];
      text[0] = '\0';
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        std::snprintf(text, sizeof text, "Alert command for node %u exited with status %d", running[i].node,
                      WEXITSTATUS(status));
      else if (WIFSIGNALED(status))
        std::snprintf(text, sizeof text, "Alert command for node %u was ended by signal %d", running[i].node,
                      WTERMSIG(status));
      if (text[0]) ReportFailure(text);
    }
    // Collected, or no longer ours to collect (ECHILD): either way gone.
    running.erase(running.begin() + long(i));
  }
}

void SetAlertFailureSink(void (*sink)(const char* text)) {
  failureSink = sink;
  failureReported = false;
}
void SetAlertCommandOutputDiscarded(bool discarded) { outputDiscarded = discarded; }

bool AlertCommandRunning(unsigned n) {
  for (const Running& r : running)
    if (r.node == n) return true;
  return false;
}
