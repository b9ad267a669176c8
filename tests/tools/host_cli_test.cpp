// The kestrix2-host command as a user runs it: bad command lines and bad
// files are refused before anything is touched, the running board's file is
// readable at every moment, and Ctrl+C or SIGTERM end it cleanly.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <clocale>
#include <cwchar>
#include <regex>
#include <set>
#include <thread>

#include "host_fixture.h"
#include "settings/settings.h"

using namespace hosttest;
using Clock = std::chrono::steady_clock;

namespace {

struct Outcome {
  int status = -1;  // exit code, or 128 + signal, or -1 when it did not end
  std::string err;
};

// Runs the host with its standard error on *errFd and its standard output
// on *outFd (when given; otherwise it goes nowhere).
pid_t Spawn(const std::vector<std::string>& args, int* errFd, int* outFd = nullptr) {
  int pipeFds[2], outFds[2] = {-1, -1};
  if (pipe(pipeFds) != 0) return -1;
  if (outFd && pipe(outFds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 2);
    if (outFd) {
      dup2(outFds[1], 1);
      close(outFds[0]);
    } else {
      dup2(open("/dev/null", O_WRONLY), 1);
    }
    close(pipeFds[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KX_HOST_EXE));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KX_HOST_EXE, argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  *errFd = pipeFds[0];
  if (outFd) {
    close(outFds[1]);
    *outFd = outFds[0];
  }
  return pid;
}

// Reads the host's output until a line holds `text`; false when the host
// ended or said nothing of the kind within `limit`.
bool WaitForOutput(int fd, const std::string& text, std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::string seen;
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    struct pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) return false;
    seen.append(buf, size_t(got));
    if (seen.find(text) != std::string::npos) return true;
  }
  return false;
}

// Waits up to `limit` for the child, collecting its standard error.
Outcome Wait(pid_t pid, int errFd, std::chrono::seconds limit = std::chrono::seconds(20)) {
  Outcome r;
  auto end = Clock::now() + limit;
  int wstatus = 0;
  for (;;) {
    struct pollfd p {errFd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char buf[512];
      ssize_t got = read(errFd, buf, sizeof buf);
      if (got > 0) r.err.append(buf, size_t(got));
    }
    pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (Clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      close(errFd);
      return r;
    }
  }
  char buf[512];
  ssize_t got;
  while ((got = read(errFd, buf, sizeof buf)) > 0) r.err.append(buf, size_t(got));
  close(errFd);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

Outcome RunHost(const std::vector<std::string>& args) {
  int errFd;
  pid_t pid = Spawn(args, &errFd);
  return Wait(pid, errFd);
}

// The host's standard output, line by line, as a log reader sees it.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next whole line, or false when none came within `limit`.
  bool Next(std::string* line, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = Clock::now() + limit;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      if (Clock::now() > end) return false;
      struct pollfd p {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char chunk[512];
      ssize_t got = read(fd_, chunk, sizeof chunk);
      if (got <= 0) return false;
      buf_.append(chunk, size_t(got));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// Whether another process sees a lock on node n's record.
bool LockedFromOutside(const std::string& path, unsigned nodes, int n) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct flock fl = Range(F_WRLCK, RecordOffsetFor(nodes, n));
  bool locked = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return locked;
}

struct FileState {
  std::vector<uint8_t> bytes;
  struct timespec mtime;
};
FileState StateOf(const std::string& path) {
  FileState s{ReadAll(path), {}};
  struct stat st;
  if (stat(path.c_str(), &st) == 0) s.mtime = st.st_mtim;
  return s;
}
bool Same(const FileState& a, const FileState& b) {
  return a.bytes == b.bytes && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

class HostCommand : public ::testing::Test {
 protected:
  TempDir dir;
  std::string board = dir / "usernet.dat";
  void SetUp() override {
    Outcome made = RunHost({"--create", "--nodes", "6", "--seed", "5", "--once", "--quiet", board});
    ASSERT_EQ(made.status, 0) << made.err;
  }
};

// Started with its standard output and error closed (`>&- 2>&-`, a
// launcher that closes them), the host's log and messages must go nowhere
// rather than into the board's file, which would take their numbers.
TEST_F(HostCommand, ClosedOutputNeverLandsInTheBoardsFile) {
  const std::vector<uint8_t> before = ReadAll(board);
  pid_t pid = fork();
  if (pid == 0) {
    close(1);
    close(2);
    execl(KX_HOST_EXE, KX_HOST_EXE, "--seed", "9", "--rate", "200", "--duration", "0.5", board.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int wstatus = 0;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (waitpid(pid, &wstatus, WNOHANG) != pid) {
    if (Clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      FAIL() << "the host did not end";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  const std::vector<uint8_t> after = ReadAll(board);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + NODE_HEADER_SIZE, after.begin())) << "header overwritten";
  for (unsigned n = 1; n <= 6; ++n) {
    const uint32_t at = RecordOffsetFor(6, n);
    EXPECT_EQ(RecordProblem(&after[at]), "") << "node " << n;
  }
  Outcome check = RunHost({"--once", "--quiet", board});
  EXPECT_EQ(check.status, 0) << check.err;
}

TEST_F(HostCommand, RefusesBadCommandLinesWithoutTouchingTheFile) {
  const std::string missing = dir / "new.dat";
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"--bogus", board},
      {"-x", board},
      {board, board},
      {"--nodes"},
      {"--nodes", "3", board},                    // --nodes without --create
      {"--file-version", "152", board},           // likewise
      {"--create", "--nodes", "0", board},
      {"--create", "--nodes", "65536", board},
      {"--create", "--nodes", "12abc", board},
      {"--create", "--file-version", "149", board},
      {"--create", "--file-version", "156", board},
      {"--create", "--nodes", "5", "--bogus", missing},
      {"--rate", "0", board},
      {"--rate", "-2", board},
      {"--rate", "fast", board},
      {"--rate", "5000", board},
      {"--hold-lock", "-1", board},
      {"--duration", "0", board},
      {"--seed", "-4", board},
      {"--quiet=yes", board},
      {"--interval", "250", board},              // --interval without --write-ini
      {"--write-ini", dir.path, "--interval", "99", board},
      {"--write-ini", dir.path, "--frame", "10,20,300", board},
      {"--write-ini", dir.path, "--frame", "10,20,30,400", board},  // narrower than 50
      {"--frame", "10,20,300,400", board},        // --frame without --write-ini
      {"--node", "0", board},
      {"--node", "7", board},                     // the board has 6 nodes
      {"--create", "--nodes", "4", "--node", "5", missing},
  };
  FileState before = StateOf(board);
  for (const auto& args : lines) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    Outcome r = RunHost(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("kestrix2-host: "), std::string::npos) << r.err;
    EXPECT_TRUE(Same(StateOf(board), before));
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << "created a file";
    EXPECT_NE(access((dir / "kestrix2.ini").c_str(), F_OK), 0) << "wrote an ini";
  }
}

// Files that are not usernet files: refused with exit code 1 and a message
// that names the fault, and left exactly as they were.
TEST_F(HostCommand, RefusesFilesThatAreNotUsernetFiles) {
  auto header = [](unsigned version, unsigned nodes, size_t records) {
    std::vector<uint8_t> f(recordAreaOffset(nodes) + records * NODE_RECORD_SIZE, 0);
    NodeFileHeader h{uint16_t(version), uint16_t(nodes), {0, 0}};
    EncodeNodeFileHeader(h, f.data());
    return f;
  };
  struct Case { const char* what; std::vector<uint8_t> bytes; const char* says; };
  const Case cases[] = {
      {"empty", {}, "not a valid usernet file"},
      {"4 bytes", {155, 0, 2, 0}, "not a valid usernet file"},
      {"version 149", header(149, 3, 3), "version 149"},
      {"version 156", header(156, 3, 3), "version 156"},
      {"version 65535", header(65535, 3, 3), "version 65535"},
      {"no nodes", header(155, 0, 0), "no nodes"},
      {"fewer records than nodes", header(155, 20, 5), "holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string f = dir / "bad.dat";
    WriteAll(f, c.bytes);
    FileState before = StateOf(f);
    Outcome r = RunHost({"--duration", "1", f});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(Same(StateOf(f), before));
  }
  Outcome r = RunHost({"--duration", "1", dir / "absent.dat"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
  EXPECT_NE(access((dir / "absent.dat").c_str(), F_OK), 0) << "created a file without --create";
  r = RunHost({"--duration", "1", dir.path});
  EXPECT_EQ(r.status, 1);
}

// While the board runs fast, a reader that reads each record the way the
// monitor's edit does (under a shared lock) always finds the header it
// started with and records the monitor can show.
TEST_F(HostCommand, FileStaysValidForTheMonitorWhileTheBoardRuns) {
  const FileState start = StateOf(board);
  const uint32_t area = recordAreaOffset(6);
  int errFd;
  pid_t pid = Spawn({"--rate", "800", "--quiet", "--duration", "20", board}, &errFd);
  int fd = open(board.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  long reads = 0;
  bool changed = false;
  auto end = Clock::now() + std::chrono::milliseconds(1500);
  while (Clock::now() < end) {
    uint8_t head[NODE_HEADER_SIZE + 4];
    ASSERT_EQ(pread(fd, head, area, 0), ssize_t(area));
    ASSERT_TRUE(std::equal(head, head + area, start.bytes.begin())) << "header or bit area changed";
    for (int n = 1; n <= 6; ++n) {
      uint32_t off = RecordOffsetFor(6, n);
      LockRecordWithin(fd, F_RDLCK, off);
      struct flock fl = Range(F_RDLCK, off);
      uint8_t rec[NODE_RECORD_SIZE];
      ASSERT_EQ(pread(fd, rec, NODE_RECORD_SIZE, off), NODE_RECORD_SIZE);
      fl.l_type = F_UNLCK;
      fcntl(fd, F_OFD_SETLK, &fl);
      ASSERT_EQ(RecordProblem(rec), "") << "node " << n << " after " << reads << " reads";
      changed |= !std::equal(rec, rec + NODE_RECORD_SIZE, start.bytes.begin() + off);
      ++reads;
    }
  }
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(size_t(st.st_size), start.bytes.size());
  close(fd);
  EXPECT_TRUE(changed) << "the board did not move";
  kill(pid, SIGTERM);
  Outcome r = Wait(pid, errFd);
  EXPECT_EQ(r.status, 0) << r.err;
}

// Ctrl+C or SIGTERM, even in the middle of a long lock hold, ends the
// board at once with exit code 0 and a valid file.
TEST_F(HostCommand, EndsCleanlyOnInterruptAndTerminate) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    int errFd, outFd;
    pid_t pid = Spawn({"--rate", "20", "--hold-lock", "60000", board}, &errFd, &outFd);
    // The host says so after its write, as it keeps the record locked.
    EXPECT_TRUE(WaitForOutput(outFd, "(record kept locked for 60000 ms)")) << "the host never took its lock hold";
    auto sent = Clock::now();
    kill(pid, sig);
    Outcome r = Wait(pid, errFd, std::chrono::seconds(10));
    close(outFd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(10)) << "waited out the lock hold";
    std::vector<uint8_t> f = ReadAll(board);
    ASSERT_EQ(f.size(), recordAreaOffset(6) + 6u * NODE_RECORD_SIZE);
    for (int n = 1; n <= 6; ++n) EXPECT_EQ(RecordProblem(&f[RecordOffsetFor(6, n)]), "") << n;
  }
}

// A record held after its write does not hold up the board: while one
// node's record stays locked, the other nodes go on changing, and the held
// one is let go on its own, after which that node plays again.
TEST_F(HostCommand, OtherNodesGoOnWhileARecordIsHeld) {
  std::string big = dir / "big.dat";
  ASSERT_EQ(RunHost({"--create", "--nodes", "20", "--seed", "9", "--once", "--quiet", big}).status, 0);
  int errFd, outFd;
  pid_t pid = Spawn({"--rate", "20", "--hold-lock", "2000", "--seed", "9", big}, &errFd, &outFd);
  LineReader log(outFd);
  const std::regex change(R"(^\d\d:\d\d:\d\d Node (\d+): .*\(record kept locked for 2000 ms\)$)");
  std::string line;
  std::smatch m;
  int held = 0;
  while (held == 0 && log.Next(&line))
    if (std::regex_match(line, m, change)) held = std::stoi(m[1]);
  ASSERT_NE(held, 0) << "the host never held a record";
  EXPECT_TRUE(LockedFromOutside(big, 20, held)) << "node " << held << " said held but is not locked";

  const std::string released = "node " + std::to_string(held) + ": lock released";
  std::set<int> othersMeanwhile;
  bool wasReleased = false;
  while (!wasReleased && log.Next(&line)) {
    if (line.find(released) != std::string::npos) wasReleased = true;
    else if (std::regex_match(line, m, change)) othersMeanwhile.insert(std::stoi(m[1]));
  }
  EXPECT_TRUE(wasReleased) << "node " << held << " was never let go";
  EXPECT_EQ(othersMeanwhile.count(held), 0u) << "the held node was written while held";
  EXPECT_GE(othersMeanwhile.size(), 10u) << "the board stood still while one record was held";

  bool playedAgain = false;
  while (!playedAgain && log.Next(&line))
    playedAgain = std::regex_match(line, m, change) && std::stoi(m[1]) == held;
  EXPECT_TRUE(playedAgain) << "node " << held << " never changed again";
  kill(pid, SIGTERM);
  close(outFd);
  Outcome r = Wait(pid, errFd);
  EXPECT_EQ(r.status, 0) << r.err;
}

// The log is UTF-8: a name the operator wrote in the host's code page
// (0x82, e acute) comes out as that letter, and every byte of the log
// decodes, so grep and less take it as text.
TEST_F(HostCommand, LogIsUtf8) {
  std::string logPath = dir / "host.log";
  int errFd;
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    execl(KX_HOST_EXE, KX_HOST_EXE, "--rate", "50", board.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  errFd = open("/dev/null", O_RDONLY);
  // Edited once the host has taken the file over, so that it sees a change.
  auto logHas = [&](const std::string& what) {
    std::vector<uint8_t> got = ReadAll(logPath);
    return std::string(got.begin(), got.end()).find(what) != std::string::npos;
  };
  for (auto end = Clock::now() + std::chrono::seconds(20); !logHas("playing ") && Clock::now() < end;) usleep(20000);
  OperatorEdit(board, 6, 2, [](NodeRecord& r) { SetField(r.name, REC_NAME_LEN, "REN\x82 CAF\x82"); });
  const std::string want = "REN\xC3\xA9 CAF\xC3\xA9";
  for (auto end = Clock::now() + std::chrono::seconds(20); !logHas(want) && Clock::now() < end;) usleep(20000);
  kill(pid, SIGTERM);
  Outcome r = Wait(pid, errFd);
  EXPECT_EQ(r.status, 0);
  std::vector<uint8_t> bytes = ReadAll(logPath);
  std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find(want), std::string::npos) << "the operator's name never showed as UTF-8:\n" << text;
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  std::mbstate_t state{};
  for (size_t at = 0; at < text.size();) {
    size_t used = std::mbrtowc(nullptr, text.data() + at, text.size() - at, &state);
    ASSERT_TRUE(used != size_t(-1) && used != size_t(-2)) << "byte " << at << " of the log is not UTF-8";
    at += used == 0 ? 1 : used;
  }
}

TEST_F(HostCommand, OnceWithAnIniPreparesTheMonitorsDirectory) {
  std::string demo = dir / "demo";
  ASSERT_EQ(mkdir(demo.c_str(), 0755), 0);
  std::string file = demo + "/usernet.dat";
  Outcome r = RunHost({"--create", "--once", "--quiet", "--write-ini", demo, "--interval", "300", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadAll(file).size(), recordAreaOffset(20) + 20u * NODE_RECORD_SIZE);
  std::vector<uint8_t> ini = ReadAll(demo + "/kestrix2.ini");
  ASSERT_EQ(ini.size(), 698u);
  SettingsBlock b;
  DecodeSettingsBlock(ini.data(), &b);
  EXPECT_EQ(b.updateInterval, 300);
  EXPECT_EQ(b.priorityDelta, 5) << "not the monitor's own default";

  // Written again without --interval: the interval the file holds stays.
  r = RunHost({"--once", "--quiet", "--write-ini", demo, file});
  ASSERT_EQ(r.status, 0) << r.err;
  DecodeSettingsBlock(ReadAll(demo + "/kestrix2.ini").data(), &b);
  EXPECT_EQ(b.updateInterval, 300);
  EXPECT_EQ(b.priorityDelta, 5);

  r = RunHost({"--once", "--write-ini", dir / "no-such-dir", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no-such-dir"), std::string::npos) << r.err;
}

}  // namespace
