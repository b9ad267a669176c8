// A PostgreSQL server of the test's own: a cluster made by initdb in a
// fresh temporary folder, its postmaster run in the foreground as the
// test's child (so that it goes with the test however the test ends), on
// a free loopback port and a socket folder of its own. initdb and the
// server refuse to run as root: as root both run as `nobody`.
//
// The cluster has one superuser, `kestrix`, whose password is needed over
// TCP (scram-sha-256) and written in a password file (PGPASSFILE) that
// env() hands to the programs a test starts, as a sysop's ~/.pgpass would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/test_procs.h"

namespace kxsession {

class PgServer {
 public:
  PgServer() = default;
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;
  ~PgServer();

  // Makes the cluster (the first time) and starts the server; "" once it
  // takes connections, else why not, with the server's log.
  std::string Start();
  // Stops the server (fast shutdown: clients are cut off), keeping the
  // cluster and the port for a later Start. "" once it has ended.
  std::string Stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }

  // A connection URI with no password in it (the password file has it).
  std::string Uri(const std::string& database = "kestrix") const;
  // A libpq keyword/value string with the password, for the test's own
  // connections.
  std::string ConnInfo(const std::string& database = "kestrix") const;
  // PGPASSFILE for the programs a test starts.
  Env env() const;
  const std::string& password() const { return password_; }
  const std::string& dir() const { return dir_; }

  // Runs SQL through psql (-X, stops at the first error); its output
  // (unaligned, tuples only, '|' between fields), *status its wait status.
  std::string Psql(const std::string& sql, int* status = nullptr, const std::string& database = "kestrix") const;

 private:
  std::string Init();
  std::vector<std::string> AsServerUser(std::vector<std::string> argv) const;

  std::string dir_, password_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool initialised_ = false;
};

}  // namespace kxsession
