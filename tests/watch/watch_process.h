// Runs the real kestrix2-watch and kestrix2-host as a sysop does: in a
// directory of their own, output to files, stopped by signals. Every wait
// is for a state (a line, a row, an exit) with a bound.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kxwatch {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Scratch {
  std::string path;
  Scratch() {
    char templ[] = "/tmp/kx-watch-test-XXXXXX";
    if (mkdtemp(templ) == nullptr) std::abort();
    path = templ;
  }
  ~Scratch() { (void)!std::system(("rm -rf '" + path + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A started program: its pid and where its output goes.
struct Program {
  pid_t pid = -1;
  std::string out, err;
  int status = -1;
  // Start it with standard input, output and error closed instead, as a
  // launcher that closes them does.
  bool closedStreams = false;

  // Starts argv in `cwd`, standard output and error to files beside each
  // other (out/err named by `tag`), with the environment's XDG_STATE_HOME
  // set to `state` when given. `uid` >= 0 runs it as that user and group.
  void Start(const std::vector<std::string>& argv, const std::string& cwd, const std::string& tag,
             const std::string& state = "", int uid = -1) {
    out = cwd + "/" + tag + ".out";
    err = cwd + "/" + tag + ".err";
    pid = fork();
    if (pid == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(120);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
      dup2(o, 1);
      dup2(e, 2);
      if (closedStreams)
        for (int fd : {0, 1, 2, o, e}) close(fd);
      if (!state.empty()) setenv("XDG_STATE_HOME", state.c_str(), 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      // Opened before the user changes: another user may not search the
      // build tree (a checkout in a private directory), yet the program
      // itself is theirs to run.
      if (uid >= 0) {
        int exe = open(args[0], O_RDONLY | O_CLOEXEC);
        if (setgid(gid_t(uid)) != 0 || setuid(uid_t(uid)) != 0) _exit(121);
        if (exe >= 0) fexecve(exe, args.data(), environ);
        _exit(127);
      }
      execv(args[0], args.data());
      _exit(127);
    }
  }
  bool Running() {
    if (pid <= 0) return false;
    int st;
    pid_t got = waitpid(pid, &st, WNOHANG);
    if (got == pid) {
      status = st;
      pid = -1;
      return false;
    }
    return true;
  }
  // Waits for the end; false when it did not come within the bound (the
  // program is then killed).
  bool Wait(std::chrono::seconds bound = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (Running()) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  int ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  void Signal(int sig) {
    if (pid > 0) kill(pid, sig);
  }
  ~Program() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Runs to the end; the exit code (-1 when it did not end in time).
inline int RunToEnd(const std::vector<std::string>& argv, const std::string& cwd, const std::string& tag,
                    const std::string& state = "", int uid = -1) {
  Program p;
  p.Start(argv, cwd, tag, state, uid);
  if (!p.Wait()) return -1;
  return p.ExitCode();
}

// Waits until `done` holds, asking every 20 ms; false after the bound.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The rows of a query on an open connection, each value as text ("NULL"
// for none).
inline std::vector<std::vector<std::string>> RowsOf(sqlite3* conn, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK)
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* t = sqlite3_column_text(stmt, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(row);
    }
  else
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn);
  sqlite3_finalize(stmt);
  return rows;
}

// The rows of a query on the history, read as a sysop's sqlite3 shell
// would (read-only, a connection of its own); none when it cannot be read.
inline std::vector<std::vector<std::string>> Query(const std::string& db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 2000);
    rows = RowsOf(conn, sql);
  }
  sqlite3_close(conn);
  return rows;
}

// The first value of a query on the history, "" when there is none.
inline std::string QueryOne(const std::string& db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_text(stmt, 0))
      rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))});
    sqlite3_finalize(stmt);
  }
  sqlite3_close(conn);
  return rows.empty() ? "" : rows[0][0];
}

}  // namespace kxwatch
