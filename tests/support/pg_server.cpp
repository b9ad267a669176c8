#include "tests/support/pg_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace kxsession {
namespace {

constexpr uid_t SERVER_UID = 65534;  // nobody
constexpr gid_t SERVER_GID = 65534;  // nogroup

// A port nobody listens on now. Another program may still take it before
// the server does: Start then tries another.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// Runs a program to its end, its stderr into `errFile`; its wait status.
int RunWaiting(const std::vector<std::string>& argv, const std::string& cwd, const std::string& errFile,
               const std::string& outFile = "") {
  SpawnOptions o;
  o.cwd = cwd;
  o.errFile = errFile;
  o.outFile = outFile;
  pid_t pid = Spawn(argv, o);
  if (pid < 0) return -1;
  int st = 0;
  pid_t r = waitpid(pid, &st, 0);
  Forget(pid);
  killpg(pid, SIGKILL);
  return r == pid ? st : -1;
}

bool Ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

std::string Tail(const std::string& path) {
  std::string text = Slurp(path);
  if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
  return text.empty() ? "(empty)" : text;
}

}  // namespace

PgServer::~PgServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::vector<std::string> PgServer::AsServerUser(std::vector<std::string> argv) const {
  if (geteuid() != 0) return argv;
  // A change of user clears the parent-death signal that Spawn set: it is
  // set again, so that a test killed outright takes its server with it.
  std::vector<std::string> wrapped = {"setpriv", "--reuid=" + std::to_string(SERVER_UID),
                                      "--regid=" + std::to_string(SERVER_GID), "--clear-groups",
                                      "--pdeathsig=SIGKILL", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// The cluster: a folder the server's user owns, a password for the
// superuser (a new one each time: nothing the test does may lean on it),
// and the password file.
std::string PgServer::Init() {
  dir_ = TempDir("kx-pg");
  if (dir_.empty()) return "no temporary folder for the PostgreSQL cluster";
  if (geteuid() == 0 && chown(dir_.c_str(), SERVER_UID, SERVER_GID) != 0) return "cannot give the cluster's folder to nobody";
  std::random_device random;
  password_ = "kx";
  for (int i = 0; i < 16; ++i) password_ += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
  const std::string pwFile = dir_ + "/initdb-password";
  {
    std::ofstream pw(pwFile);
    pw << password_ << "\n";
  }
  chmod(pwFile.c_str(), 0600);
  if (geteuid() == 0 && chown(pwFile.c_str(), SERVER_UID, SERVER_GID) != 0) return "cannot give the password to nobody";
  mkdir((dir_ + "/socket").c_str(), 0700);
  if (geteuid() == 0 && chown((dir_ + "/socket").c_str(), SERVER_UID, SERVER_GID) != 0) return "cannot give the socket folder to nobody";
  const std::string log = dir_ + "/initdb.log";
  int st = RunWaiting(AsServerUser({KX_INITDB_PATH, "-D", dir_ + "/data", "-U", "kestrix", "--pwfile=" + pwFile,
                                    "--auth-host=scram-sha-256", "--auth-local=trust", "-E", "UTF8", "--locale=C",
                                    "--no-sync"}),
                      dir_, log, log);
  unlink(pwFile.c_str());
  if (st != 0) return "initdb failed: " + Tail(log);
  {
    std::ofstream pass(dir_ + "/pgpass");
    pass << "*:*:*:kestrix:" << password_ << "\n";
  }
  chmod((dir_ + "/pgpass").c_str(), 0600);
  initialised_ = true;
  return "";
}

std::string PgServer::Start() {
  if (pid_ > 0) return "";
  if (!initialised_) {
    std::string why = Init();
    if (!why.empty()) return why;
  }
  const bool firstStart = port_ == 0;
  const std::string log = dir_ + "/server.log";
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (firstStart) port_ = FreePort();
    if (port_ == 0) return "no free loopback port";
    // Settings for a throwaway cluster on a shared machine: nothing is
    // synced to disk (the test's data dies with it), little memory.
    pid_ = Spawn(AsServerUser({KX_POSTGRES_PATH, "-D", dir_ + "/data", "-p", std::to_string(port_), "-k",
                               dir_ + "/socket", "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c",
                               "full_page_writes=off", "-c", "synchronous_commit=off", "-c", "shared_buffers=16MB",
                               "-c", "max_connections=40", "-c", "logging_collector=off"}),
                 Env{}, dir_, log);
    if (pid_ < 0) return "cannot start postgres";
    // Ready once it answers a ping; a bound, never a fixed wait.
    const std::string ping = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres connect_timeout=5";
    const auto end = std::chrono::steady_clock::now() + START_BOUND;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < end && !Ended(pid_)) {
      ready = PQping(ping.c_str()) == PQPING_OK;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ready) break;
    std::string text = Slurp(log);
    const bool portTaken = Ended(pid_) && text.find("could not bind") != std::string::npos;
    std::string why = NotStarted("postgres on port " + std::to_string(port_), pid_, log, START_BOUND);
    kxsession::Stop(pid_);
    if (!(firstStart && portTaken)) return why;
  }
  if (pid_ < 0) return "postgres found no free port: " + Tail(log);
  if (firstStart) {
    int st = 0;
    std::string out = Psql("CREATE DATABASE kestrix", &st, "postgres");
    if (st != 0) return "cannot make the test's database: " + out;
  }
  return "";
}

std::string PgServer::Stop() {
  if (pid_ <= 0) return "";
  // SIGINT is the fast shutdown: sessions are cut off, the server ends.
  kill(pid_, SIGINT);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Ended(pid_) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool clean = Ended(pid_);
  kxsession::Stop(pid_);
  return clean ? "" : "postgres did not stop within 60 s: " + Tail(dir_ + "/server.log");
}

std::string PgServer::Uri(const std::string& database) const {
  return "postgresql://kestrix@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PgServer::ConnInfo(const std::string& database) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=kestrix password=" + password_ +
         " dbname=" + database + " connect_timeout=10";
}

Env PgServer::env() const { return Env{{"PGPASSFILE", dir_ + "/pgpass"}}; }

std::string PgServer::Psql(const std::string& sql, int* status, const std::string& database) const {
  const std::string out = dir_ + "/psql.out";
  unlink(out.c_str());
  int st = RunWaiting({KX_PSQL_PATH, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", ConnInfo(database), "-c", sql},
                      dir_, out, out);
  if (status) *status = st;
  std::string text = Slurp(out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace kxsession
