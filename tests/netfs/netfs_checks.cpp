// The board's file on a file server. Runs inside the user-mode kernel that
// netfs_run.sh boots: the board works on the server's own file system
// (KX_NETFS_BOARD_DIR), the monitor's side, the real poll step and record
// read and write, on the same file through a mount (KX_NETFS_MONITOR_DIR).
// NetfsShare is what a mount a sysop should use must give; NetfsLocalLocks
// shows what a mount that keeps locks on the client loses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "core/mayblock.h"
#include "core/record_lock.h"
#include "tests/core/usernet_fixture.h"
#include "tests/term/tmux_fixture.h"
#include "tools/host.h"

using namespace kxtest;

namespace {

constexpr int NODES = 6;
using Bytes = std::vector<uint8_t>;

std::string EnvDir(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The fixture's records: every text leaves bytes behind its zero byte and
// the two carried bytes are set, so a write that loses any of them shows.
NodeRecord FixtureRecord(int n) {
  std::string id = std::to_string(n);
  NodeRecord r = MakeRecord(uint8_t("DOCEFG"[n % 6]), ("CALLER " + id).c_str(), "SPRINGFIELD",
                            ("DOOR GAME " + id).c_str(), "");
  r.mailWaiting = uint8_t(n & 1);
  r.unused[0] = uint8_t(0xC0 + n);
  r.unused[1] = 0x5E;
  r.city[REC_CITY_LEN - 2] = 'Q';
  r.message[40] = 'Z';
  r.lastUpdate = 3600 * n;
  return r;
}

std::string LineOf(int n, const NodeRecord& r) {
  char text[POLL_LINE_MAX + 1];
  BuildNodeLine(n, r, text);
  return text;
}

// Seconds on the monotonic clock since `start`.
double SinceS(int64_t start) { return double(MonotonicNs() - start) / 1e9; }

// Runs `body` in a forked child and returns what it reports: empty for
// success, otherwise what went wrong. The child is killed if it outlasts
// `seconds`.
std::string InChild(const std::function<std::string()>& body, int seconds = 60) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    alarm(unsigned(seconds));
    std::string out = body();
    (void)!write(p[1], out.data(), out.size());
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) out += " (child ended by signal " + std::to_string(WTERMSIG(status)) + ")";
  return out;
}

// One request, never waiting, for a lock on `path`'s node n through a
// descriptor of its own: true when granted (it is released at once).
bool LockFree(const std::string& path, int n, bool ofd) {
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(RecordOffsetFor(NODES, n));
  fl.l_len = NODE_RECORD_SIZE;
  bool ok = fcntl(fd, ofd ? F_OFD_SETLK : F_SETLK, &fl) == 0;
  close(fd);
  return ok;
}

// A board process holding a write lock on one record of the file on the
// server's own disk: a classic POSIX lock, as a DOS board under an
// emulator takes it, or an open-file-description lock, as the host
// simulator does. Commands: 'r' unlock and end, 'c' close the file and
// wait, 'x' end.
class BoardLock {
 public:
  BoardLock(const std::string& path, int n, bool ofd) {
    int ready[2], cmd[2];
    if (pipe(ready) != 0 || pipe(cmd) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(cmd[1]);
      alarm(120);
      int fd = open(path.c_str(), O_RDWR);
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = off_t(RecordOffsetFor(NODES, n));
      fl.l_len = NODE_RECORD_SIZE;
      char ok = (fd >= 0 && fcntl(fd, ofd ? F_OFD_SETLK : F_SETLK, &fl) == 0) ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      for (char c; read(cmd[0], &c, 1) == 1;) {
        if (c == 'c') {
          close(fd);
          (void)!write(ready[1], &c, 1);
        } else {
          break;
        }
      }
      _exit(0);
    }
    close(ready[1]);
    close(cmd[0]);
    readyFd_ = ready[0];
    cmdFd_ = cmd[1];
    char ok = 'n';
    (void)!read(readyFd_, &ok, 1);
    locked_ = ok == 'y';
  }
  ~BoardLock() { End(); }
  bool locked() const { return locked_; }

  void CloseFile() {
    char c = 'c';
    (void)!write(cmdFd_, &c, 1);
    (void)!read(readyFd_, &c, 1);
  }
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    End();
  }
  void End() {
    if (pid_ <= 0) return;
    char c = 'x';
    (void)!write(cmdFd_, &c, 1);
    close(cmdFd_);
    close(readyFd_);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int readyFd_ = -1, cmdFd_ = -1;
  bool locked_ = false;
};

class NetfsTest : public ::testing::Test {
 protected:
  std::string boardPath, monitorPath, fileName;
  Bytes image;

  static bool agentMode() { return !EnvDir("KX_NETFS_AGENT").empty(); }

  void SetUp() override {
    std::string boardDir = EnvDir("KX_NETFS_BOARD_DIR"), monitorDir = EnvDir("KX_NETFS_MONITOR_DIR");
    ASSERT_FALSE((boardDir.empty() && !agentMode()) || monitorDir.empty())
        << "run by netfs_run.sh: KX_NETFS_BOARD_DIR and KX_NETFS_MONITOR_DIR name the share";
    // A file of its own per test, so no test meets another's cached pages.
    std::string name = std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/' && &c != &name[0]) c = '_';
    monitorPath = monitorDir + name + ".dat";
    // With the board on another client the fixture is written through this
    // client's mount, and the board's side is reached through its agent.
    boardPath = agentMode() ? monitorPath : boardDir + name + ".dat";
    fileName = name.substr(1) + ".dat";
    std::vector<NodeRecord> records;
    for (int n = 1; n <= NODES; ++n) records.push_back(FixtureRecord(n));
    image = UsernetImage(152, NODES, records);
    WriteAll(boardPath, image);

    // A board process may be gone before it is told to end.
    std::signal(SIGPIPE, SIG_IGN);
    reports.clear();
    SetReportSink(CaptureReport);
    std::memset(&settings, 0, sizeof settings);
    std::memcpy(settings.usernetPath, monitorPath.c_str(), std::min(monitorPath.size(), size_t(SETTINGS_PATH_LEN - 1)));
    ASSERT_EQ(OpenUsernetFile(monitorPath.c_str()), 0) << monitorPath;
    ReadNodeFileHeader();
    ASSERT_EQ(nodeFileHeader.nodeCount, NODES);
    recordLockWaitMs = 10000;
  }

  void TearDown() override {
    CloseUsernetFile();
    SetReportSink(nullptr);
    unlink(boardPath.c_str());
  }

  // The poll step that reads node n: true with its line, false when the
  // step produced none.
  bool Poll(int n, std::string* line = nullptr) {
    nextNode = n;
    int index = -1;
    char text[POLL_LINE_MAX + 1];
    EXPECT_EQ(PollNextNode(&index, text), 0);
    if (index < 0) return false;
    EXPECT_EQ(index, n - 1);
    if (line) *line = text;
    return true;
  }

  Bytes BoardRecordBytes(int n) {
    Bytes all = ReadAll(boardPath);
    size_t at = RecordOffsetFor(NODES, n);
    if (all.size() < at + NODE_RECORD_SIZE) return {};
    return Bytes(all.begin() + long(at), all.begin() + long(at + NODE_RECORD_SIZE));
  }

  // Writes node n's record on the server's disk the way a board does: under
  // a lock on exactly its bytes, or (lock false) without one.
  void BoardWrite(int n, const NodeRecord& r, bool lock = true) {
    int fd = open(boardPath.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(RecordOffsetFor(NODES, n));
    fl.l_len = NODE_RECORD_SIZE;
    if (lock) {
      ASSERT_EQ(fcntl(fd, F_SETLKW, &fl), 0);
    }
    uint8_t bytes[NODE_RECORD_SIZE];
    EncodeNodeRecord(r, bytes);
    ASSERT_EQ(pwrite(fd, bytes, NODE_RECORD_SIZE, fl.l_start), NODE_RECORD_SIZE);
    close(fd);
  }
};

class NetfsShare : public NetfsTest {};

// The board on a second workstation: its agent (netfs_board_agent) in the
// other user-mode kernel, on that kernel's own mount of the share.
class NetfsTwoClients : public NetfsTest {
 protected:
  int agent = -1;

  void SetUp() override {
    NetfsTest::SetUp();
    if (HasFatalFailure()) return;
    std::string where = EnvDir("KX_NETFS_AGENT");
    size_t colon = where.rfind(':');
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(std::atoi(where.c_str() + colon + 1)));
    ASSERT_EQ(inet_pton(AF_INET, where.substr(0, colon).c_str(), &addr.sin_addr), 1) << where;
    // The other kernel boots, mounts the share (its own bound is 90 s) and
    // only then starts the agent: on a loaded machine that is minutes.
    constexpr int AGENT_START_S = 150;
    int64_t start = MonotonicNs();
    while (SinceS(start) < AGENT_START_S) {
      agent = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(agent, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      close(agent);
      agent = -1;
      usleep(200000);
    }
    ASSERT_GE(agent, 0) << "the board's agent at " << where << " did not answer within " << AGENT_START_S
                        << " s: it starts once the other kernel has mounted the share (its console says why not)";
    timeval limit = {60, 0};
    setsockopt(agent, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_EQ(Ask("OPEN " + fileName), "OK");
  }

  void TearDown() override {
    if (agent >= 0) {
      Ask("CLOSE");
      close(agent);
    }
    NetfsTest::TearDown();
  }

  // One command to the board; its answer line.
  std::string Ask(const std::string& line) {
    std::string out = line + "\n";
    if (write(agent, out.data(), out.size()) != ssize_t(out.size())) return "ERR send";
    std::string answer;
    char c;
    while (read(agent, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }

  static std::string Hex(const Bytes& b) {
    static const char D[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
      s += D[x >> 4];
      s += D[x & 15];
    }
    return s;
  }
  static std::string Hex(const NodeRecord& r) {
    uint8_t b[NODE_RECORD_SIZE];
    EncodeNodeRecord(r, b);
    return Hex(Bytes(b, b + NODE_RECORD_SIZE));
  }
};
class NetfsLocalLocks : public NetfsTest {};

}  // namespace

// ---- A mount a sysop should use ----------------------------------------------------

// The board's lock, of either kind, reaches the monitor: the poll leaves the
// record for a later pass and the write waits its ten seconds, refuses and
// leaves the file as it was; the neighbours stay readable meanwhile.
TEST_F(NetfsShare, BoardLockSkipsPollAndRefusesWrite) {
  for (bool ofd : {false, true}) {
    SCOPED_TRACE(ofd ? "open-file-description lock" : "classic POSIX lock");
    reports.clear();
    BoardLock board(boardPath, 2, ofd);
    ASSERT_TRUE(board.locked());
    EXPECT_FALSE(Poll(2)) << "the record the board holds was read";
    std::string line;
    ASSERT_TRUE(Poll(1, &line));
    EXPECT_EQ(line, LineOf(1, FixtureRecord(1)));
    ASSERT_TRUE(Poll(3, &line));
    EXPECT_EQ(line, LineOf(3, FixtureRecord(3)));

    NodeRecord edited = FixtureRecord(2);
    std::memcpy(edited.message, "SYSOP WAS HERE", 15);
    int64_t start = MonotonicNs();
    EXPECT_EQ(WriteNodeRecord(2, FixtureRecord(2), edited), NodeWriteResult::LockRefused);
    EXPECT_GE(SinceS(start), 10.0);
    EXPECT_EQ(reports, std::vector<std::string>{"Unable to set file lock.\rThis node is being updated."});
    EXPECT_EQ(ReadAll(boardPath), image);

    board.End();
    EXPECT_EQ(WriteNodeRecord(2, FixtureRecord(2), FixtureRecord(2)), NodeWriteResult::Written);
    EXPECT_EQ(ReadAll(boardPath), image);
  }
}

// While the monitor's write lock stands, the host simulator, on the
// server's own disk, skips the record and writes nothing into it; a classic
// lock is refused too, and the neighbours stay free. Once it is released the
// simulator's next move of that node lands.
TEST_F(NetfsShare, MonitorLockKeepsBoardOut) {
  uint32_t offset = NodeRecordOffset(2);
  ASSERT_EQ(RequestRecordLock(usernetHandle, F_WRLCK, offset), RECORD_LOCK_GRANTED) << strerror(errno);
  std::string board = boardPath;
  EXPECT_EQ(InChild([&] {
              std::string out;
              if (LockFree(board, 2, false)) out += "a classic lock on node 2 was granted; ";
              if (!LockFree(board, 1, true) || !LockFree(board, 3, false)) out += "a neighbour was locked; ";
              hostReport = nullptr;
              if (HostOpenFile(board.c_str()) != 0) return out + hostErrorText;
              hostOnlyNode = 2;
              for (int i = 0; i < 40; ++i)
                if (HostStep() != 0) return out + hostErrorText;
              if (hostLockSkips == 0) out += "the simulator never found node 2 locked; ";
              return out;
            }),
            "");
  EXPECT_EQ(ReadAll(boardPath), image);

  ReleaseRecordLock(usernetHandle, offset);
  EXPECT_EQ(InChild([&] {
              hostReport = nullptr;
              if (HostOpenFile(board.c_str()) != 0) return std::string(hostErrorText);
              hostOnlyNode = 2;
              for (int i = 0; i < 400; ++i) {
                if (HostStep() != 0) return std::string(hostErrorText);
                for (int k = 0; k < hostStepWriteCount; ++k)
                  if (hostStepWrites[k] == 2) return std::string();
              }
              return std::string("the simulator wrote no move of node 2 after the release");
            }),
            "");
  EXPECT_NE(BoardRecordBytes(2), Bytes(image.begin() + long(offset), image.begin() + long(offset) + NODE_RECORD_SIZE));
}

// A lock goes away with the file's close or its holder's death, on either
// side of the mount.
TEST_F(NetfsShare, LocksGoWithCloseAndKill) {
  auto pollUntilShown = [&](int n) {
    int64_t start = MonotonicNs();
    while (SinceS(start) < 15)
      if (Poll(n)) return true;
    return false;
  };
  {
    BoardLock board(boardPath, 2, false);
    ASSERT_TRUE(board.locked());
    ASSERT_FALSE(Poll(2));
    board.CloseFile();
    EXPECT_TRUE(pollUntilShown(2)) << "the board closed the file, its lock stayed";
  }
  {
    BoardLock board(boardPath, 2, true);
    ASSERT_TRUE(board.locked());
    ASSERT_FALSE(Poll(2));
    board.Kill();
    EXPECT_TRUE(pollUntilShown(2)) << "the board died, its lock stayed";
  }
  // The monitor's side: a process on the mount takes the same lock as the
  // record write, then closes the file or dies.
  for (bool dies : {false, true}) {
    SCOPED_TRACE(dies ? "monitor killed" : "monitor closed the file");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::string path = monitorPath;
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      usernetHandle = -1;
      char ok = (OpenUsernetFile(path.c_str()) == 0 && RequestRecordLock(usernetHandle, F_WRLCK, NodeRecordOffset(2)) == RECORD_LOCK_GRANTED) ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      if (!dies) {
        usleep(300000);
        CloseUsernetFile();
      }
      sleep(60);
      _exit(0);
    }
    close(ready[1]);
    char ok = 'n';
    (void)!read(ready[0], &ok, 1);
    close(ready[0]);
    ASSERT_EQ(ok, 'y');
    if (dies) {
      EXPECT_FALSE(LockFree(boardPath, 2, false)) << "the board does not see the monitor's lock";
      kill(pid, SIGKILL);
    }
    int64_t start = MonotonicNs();
    bool freed = false;
    while (!freed && SinceS(start) < 15) {
      freed = LockFree(boardPath, 2, false);
      if (!freed) usleep(20000);
    }
    EXPECT_TRUE(freed) << "the monitor's lock outlived it";
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
  }
}

namespace {

uint32_t Mix(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// The soak writer's c-th record for node n: every byte follows from (c, n),
// the name carries both, so a line or a record shows whether it comes from
// one whole write.
NodeRecord SoakRecord(uint32_t c, int n) {
  uint32_t s = c * 2654435761u ^ uint32_t(n) * 40503u ^ 0x9E3779B9u;
  if (s == 0) s = 1;
  NodeRecord r{};
  r.statusFlag = uint8_t('A' + c % 20);
  r.mailWaiting = uint8_t(c & 1);
  r.unused[0] = uint8_t(Mix(s));
  r.unused[1] = uint8_t(Mix(s));
  auto put = [&](char* field, size_t width, const std::string& text) {
    std::memcpy(field, text.data(), text.size());
    for (size_t i = text.size() + 1; i < width; ++i) field[i] = char('a' + Mix(s) % 26);
  };
  std::string id = "C" + std::to_string(c) + "N" + std::to_string(n);
  put(r.name, REC_NAME_LEN, "W" + id);
  put(r.city, REC_CITY_LEN, "CITY" + std::to_string(c % 997));
  put(r.operation, REC_OPERATION_LEN, "OP" + id + std::string(c % 30, '+'));
  put(r.message, REC_MESSAGE_LEN, "M" + id + std::string(c % 60, '-'));
  r.lastUpdate = int32_t(c % 86400);
  return r;
}

int SoakSeconds() {
  const char* s = std::getenv("KX_NETFS_SOAK_SECONDS");
  int v = s ? std::atoi(s) : 0;
  return v > 0 ? v : 10;
}

// The board rewriting the records of `nodes` on the server's disk as fast
// as it can, each under its lock and in two halves with a pause between,
// until it is killed (or `seconds` pass).
pid_t StartBoardWriter(const std::string& path, const std::vector<int>& nodes, int seconds) {
  pid_t writer = fork();
  if (writer != 0) return writer;
  alarm(unsigned(seconds));
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) _exit(2);
  for (uint32_t c = 1;; ++c) {
    int n = nodes[c % nodes.size()];
    uint8_t bytes[NODE_RECORD_SIZE];
    EncodeNodeRecord(SoakRecord(c, n), bytes);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(RecordOffsetFor(NODES, n));
    fl.l_len = NODE_RECORD_SIZE;
    if (fcntl(fd, F_SETLKW, &fl) != 0) continue;
    if (pwrite(fd, bytes, 100, fl.l_start) != 100) _exit(3);
    usleep(200);
    if (pwrite(fd, bytes + 100, NODE_RECORD_SIZE - 100, fl.l_start + 100) != NODE_RECORD_SIZE - 100) _exit(3);
    fl.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &fl);
    usleep(300);
  }
}

void StopBoardWriter(pid_t writer) {
  kill(writer, SIGKILL);
  int status;
  waitpid(writer, &status, 0);
}

// Whether node n's line comes from one whole write: the fixture's record or
// one of the board writer's.
bool LineIsWhole(int n, const std::string& line) {
  static const std::regex soakName(R"(^Node (\d+): [^,]*, WC(\d+)N(\d+), )");
  std::smatch m;
  if (std::regex_search(line, m, soakName))
    return std::stoi(m[3]) == n && line == LineOf(n, SoakRecord(uint32_t(std::stoul(m[2])), n));
  return line == LineOf(n, FixtureRecord(n));
}

struct SoakCounts {
  long lines = 0, records = 0, changes = 0, torn = 0;
  std::string firstTorn;
};

// The board writes every record as fast as it can while the monitor polls
// through the mount and now and then reads a record for editing; counts
// what the monitor saw.
SoakCounts Soak(const std::string& boardPath) {
  std::vector<int> all;
  for (int n = 1; n <= NODES; ++n) all.push_back(n);
  pid_t writer = StartBoardWriter(boardPath, all, SoakSeconds() + 60);
  SoakCounts k;
  std::string last[NODES + 1];
  int64_t start = MonotonicNs();
  nextNode = NODES + 1;
  while (SinceS(start) < SoakSeconds()) {
    int index = -1;
    char text[POLL_LINE_MAX + 1];
    EXPECT_EQ(PollNextNode(&index, text), 0);
    if (index < 0) continue;
    int n = index + 1;
    std::string line = text;
    ++k.lines;
    if (!LineIsWhole(n, line) && k.torn++ == 0) k.firstTorn = line;
    if (line != last[n]) ++k.changes;
    last[n] = line;

    if (k.lines % 40 == 0) {
      NodeRecord r;
      ReadNodeRecord(n, &r);
      uint8_t got[NODE_RECORD_SIZE], want[NODE_RECORD_SIZE];
      EncodeNodeRecord(r, got);
      uint32_t c = std::strtoul(r.name + 2, nullptr, 10);
      EncodeNodeRecord(c ? SoakRecord(c, n) : FixtureRecord(n), want);
      ++k.records;
      if (std::memcmp(got, want, NODE_RECORD_SIZE) != 0 && k.torn++ == 0)
        k.firstTorn = "record of node " + std::to_string(n);
    }
  }
  StopBoardWriter(writer);
  std::printf("netfs soak: %ld lines and %ld records checked, %ld changes seen, %ld torn\n", k.lines, k.records,
              k.changes, k.torn);
  return k;
}

}  // namespace

// The board rewrites records on the server's disk as fast as it can, each
// under its lock and in two halves with a pause between, while the monitor
// polls through the mount and now and then reads a record for editing:
// every line and every record must come from one whole write, and the
// board's writes must keep showing.
TEST_F(NetfsShare, SoakShowsNoTornRecord) {
  SoakCounts k = Soak(boardPath);
  EXPECT_EQ(k.torn, 0) << "first: " << k.firstTorn;
  EXPECT_GT(k.lines, 200);
  EXPECT_GT(k.changes, 50) << "the board's writes did not keep reaching the monitor";
  EXPECT_TRUE(reports.empty());
}

// The file server is restarted (stopped, and started two seconds later
// with a fresh grace period) while the monitor polls and the board goes on
// working on the server's own disk: it holds node 2's lock throughout and
// rewrites nodes 4 to 6. Measured: how long one tick blocks at most,
// when every line that was showing shows again, and when an edit goes
// through. Every line must come from one whole write, node 2 must never be
// read while the board holds it, and after the restart an edit of node 2
// must still wait and be refused, one of node 3 land byte for byte, and the
// board's release show.
namespace {

// What the window would have done through a held-up tick: how long the
// waits showed the busy pointer, and the longest stretch in which it did
// not paint (from the start of a shown wait to its first pump, between
// pumps, and from the last pump to the end).
struct WaitWatch {
  int shownWaits = 0;
  long pumps = 0;
  double shownFor = 0, longestShown = 0, longestUnpainted = 0;
  int64_t shownAt = 0, lastPaint = 0;
} watch;

void WatchBusy(bool busy) {
  const int64_t now = MonotonicNs();
  if (busy) {
    ++watch.shownWaits;
    watch.shownAt = watch.lastPaint = now;
    return;
  }
  watch.shownFor += double(now - watch.shownAt) / 1e9;
  watch.longestShown = std::max(watch.longestShown, double(now - watch.shownAt) / 1e9);
  watch.longestUnpainted = std::max(watch.longestUnpainted, double(now - watch.lastPaint) / 1e9);
}

void WatchPump() {
  const int64_t now = MonotonicNs();
  ++watch.pumps;
  watch.longestUnpainted = std::max(watch.longestUnpainted, double(now - watch.lastPaint) / 1e9);
  watch.lastPaint = now;
}

}  // namespace

TEST_F(NetfsShare, ServerRestartUnderTheMonitor) {
  const std::string restart = EnvDir("KX_NETFS_RESTART");
  ASSERT_FALSE(restart.empty()) << "netfs_guest.sh names the server's restart";
  ASSERT_TRUE(usernetCallsMayBlock) << "the share's calls are not made through the helper thread";
  watch = WaitWatch{};
  SetBusySink(WatchBusy);
  SetWaitPump(WatchPump);
  BoardLock held(boardPath, 2, false);
  ASSERT_TRUE(held.locked());
  pid_t writer = StartBoardWriter(boardPath, {4, 5, 6}, 200);
  for (int n = 1; n <= NODES; ++n) Poll(n);

  pid_t restarter = fork();
  if (restarter == 0) {
    execl("/bin/sh", "sh", restart.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const int64_t start = MonotonicNs();
  double longestTick = 0, longestAt = 0, restartedAt = -1, resumedAt = -1;
  long ticks = 0, torn = 0, tornOutsideTheHeldTick = 0, lockedRead = 0, failedSteps = 0;
  std::string firstTorn;
  bool shown[NODES + 1] = {};
  nextNode = 1;
  // Until the restart is over and every line but the held one has come
  // back from the server at least once after it.
  while (SinceS(start) < 150) {
    if (restartedAt < 0) {
      int status;
      if (waitpid(restarter, &status, WNOHANG) == restarter) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the server did not restart";
        restartedAt = SinceS(start);
      }
    }
    const int n = nextNode > NODES ? 1 : nextNode;
    const bool beforeTheServerWasBack = restartedAt < 0;
    const int64_t t = MonotonicNs();
    int index = -1;
    char text[POLL_LINE_MAX + 1];
    const int rc = PollNextNode(&index, text);
    const double took = SinceS(t);
    ++ticks;
    if (took > longestTick) longestTick = took, longestAt = SinceS(start);
    if (rc != 0) ++failedSteps;
    if (index >= 0) {
      if (n == 2) ++lockedRead;
      if (!LineIsWhole(n, text)) {
        if (torn++ == 0) firstTorn = text;
        if (took < 1.0 || !beforeTheServerWasBack) ++tornOutsideTheHeldTick;
      }
      if (restartedAt >= 0) shown[n] = true;
    }
    if (restartedAt >= 0 && resumedAt < 0 && shown[1] && shown[3] && shown[4] && shown[5] && shown[6])
      resumedAt = SinceS(start);
    if (resumedAt >= 0) break;
    usleep(20000);
  }
  StopBoardWriter(writer);
  SetBusySink(nullptr);
  SetWaitPump(nullptr);
  std::printf("netfs restart (%s): server back after %.1f s; longest tick %.1f s (at %.1f s); every line back "
              "after %.1f s; %ld ticks, %ld failed, %ld torn\n",
              EnvDir("KX_NETFS_KIND").c_str(), restartedAt, longestTick, longestAt, resumedAt, ticks, failedSteps,
              torn);
  std::printf("netfs restart (%s): %d waits shown, %.1f s in all, the longest %.1f s; %ld paints, at most "
              "%.2f s without one\n",
              EnvDir("KX_NETFS_KIND").c_str(), watch.shownWaits, watch.shownFor, watch.longestShown, watch.pumps,
              watch.longestUnpainted);
  // A tick held up for seconds shows the busy pointer for all but moments
  // of it, and keeps painting.
  if (longestTick > 1.0) EXPECT_GE(watch.shownFor, longestTick - 1.0);
  EXPECT_LT(watch.longestUnpainted, 1.0) << "a held-up tick went without painting";
  ASSERT_GE(restartedAt, 0) << "the server's restart did not end";
  ASSERT_GE(resumedAt, 0) << "the polls did not resume";
  // An SMB server's restart takes the byte-range locks it granted with it,
  // and the client takes them again only as it reopens its handles: the one
  // read held up across the restart (started before the server was back,
  // and seconds long) can meet a board write there (seen about once in
  // twenty runs). The client answers the first lock request after it
  // EBADF: that record is left for the next pass, never read unlocked. Every
  // other read is under a lock the server honours; on NFS the grace period
  // keeps even the held one whole.
  if (EnvDir("KX_NETFS_KIND").rfind("smb", 0) == 0) {
    EXPECT_LE(torn, 1) << "first: " << firstTorn;
    EXPECT_EQ(tornOutsideTheHeldTick, 0) << "a read that was not held up by the restart was torn: " << firstTorn;
  } else {
    EXPECT_EQ(torn, 0) << "first: " << firstTorn;
  }
  EXPECT_EQ(lockedRead, 0) << "the record the board holds was read";
  std::printf("netfs restart (%s): reports:", EnvDir("KX_NETFS_KIND").c_str());
  for (const std::string& r : reports) std::printf(" [%s]", r.c_str());
  std::printf("\n");

  // An edit after the restart, of a record the board does not hold.
  reports.clear();
  NodeRecord r;
  int64_t t = MonotonicNs();
  ReadNodeRecord(3, &r);
  const NodeRecord opened = r;
  std::memcpy(r.name, "AFTER THE RESTART", 18);
  ASSERT_EQ(WriteNodeRecord(3, opened, r), NodeWriteResult::Written);
  std::printf("netfs restart (%s): edit read and written in %.2f s\n", EnvDir("KX_NETFS_KIND").c_str(), SinceS(t));
  uint8_t bytes[NODE_RECORD_SIZE];
  EncodeNodeRecord(r, bytes);
  EXPECT_EQ(BoardRecordBytes(3), Bytes(bytes, bytes + NODE_RECORD_SIZE));
  // The board's lock, taken before the restart, still keeps the edit out.
  recordLockWaitMs = 2000;
  NodeRecord other = FixtureRecord(2);
  std::memcpy(other.name, "NEVER", 6);
  EXPECT_EQ(WriteNodeRecord(2, FixtureRecord(2), other), NodeWriteResult::LockRefused);
  EXPECT_FALSE(Poll(2));
  held.End();
  t = MonotonicNs();
  bool back = false;
  while (!back && SinceS(t) < 30) back = Poll(2);
  EXPECT_TRUE(back) << "the board let go of node 2, the monitor never saw it";
  EXPECT_EQ(BoardRecordBytes(2), Bytes(image.begin() + long(RecordOffsetFor(NODES, 2)),
                                       image.begin() + long(RecordOffsetFor(NODES, 2)) + NODE_RECORD_SIZE));
}

// A record the board rewrites on the server's disk shows in the monitor's
// very next poll of that node, and in the record the edit dialog reads,
// whether or not the board locks for its write: the poll's own lock
// request makes the client drop what it cached of the file.
TEST_F(NetfsShare, RewriteShowsInNextPoll) {
  for (bool boardLocks : {true, false}) {
    SCOPED_TRACE(boardLocks ? "board locks" : "board does not lock");
    for (int round = 0; round < 24; ++round) {
      int n = 1 + round % NODES;
      ASSERT_TRUE(Poll(n));  // the client holds the record as it was
      NodeRecord r = FixtureRecord(n);
      std::string message = "FRESH " + std::to_string(round) + (boardLocks ? " L" : " U");
      std::memcpy(r.message, message.c_str(), message.size() + 1);
      BoardWrite(n, r, boardLocks);
      std::string line;
      ASSERT_TRUE(Poll(n, &line));
      EXPECT_EQ(line, LineOf(n, r)) << "round " << round;
      NodeRecord read;
      ReadNodeRecord(n, &read);
      EXPECT_EQ(LineOf(n, read), LineOf(n, r)) << "round " << round;
    }
  }
}

// An edit read and written back through the mount lands on the server's
// disk byte for byte, before the monitor closes anything; every other byte
// of the file stays as it was.
TEST_F(NetfsShare, EditLandsByteExactly) {
  NodeRecord opened;
  ReadNodeRecord(3, &opened);
  uint8_t before[NODE_RECORD_SIZE];
  EncodeNodeRecord(opened, before);
  ASSERT_EQ(Bytes(before, before + NODE_RECORD_SIZE), BoardRecordBytes(3));
  NodeRecord r = opened;
  r.statusFlag = 'C';
  std::memcpy(r.name, "SYSOP", 6);
  std::memcpy(r.message, "CALL ME", 8);
  r.lastUpdate = 86399;
  ASSERT_EQ(WriteNodeRecord(3, opened, r), NodeWriteResult::Written);
  Bytes expected = image;
  EncodeNodeRecord(r, expected.data() + RecordOffsetFor(NODES, 3));
  EXPECT_EQ(ReadAll(boardPath), expected);
  // Edits of both neighbours after it leave it standing.
  for (int n : {2, 4}) {
    NodeRecord read;
    ReadNodeRecord(n, &read);
    NodeRecord other = read;
    other.mailWaiting = 7;
    ASSERT_EQ(WriteNodeRecord(n, read, other), NodeWriteResult::Written);
    EncodeNodeRecord(other, expected.data() + RecordOffsetFor(NODES, n));
  }
  EXPECT_EQ(ReadAll(boardPath), expected);
  EXPECT_TRUE(reports.empty());
}

// ---- The terminal monitor over the mount ----------------------------------------------

class NetfsTerm : public NetfsTest {};

// The real kestrix2-term, in a terminal (tmux) of this kernel, on the file
// through the mount: it starts, shows a row the board rewrites on the
// server's disk, writes one edit that lands there byte for byte with the
// rest of the file untouched, and quits.
TEST_F(NetfsTerm, RealTerminalMonitorOverTheMount) {
  // The terminal's socket and the wrapper's files on this kernel's own
  // tmpfs: the machine's file system reaches it through hostfs, which has
  // no sockets.
  char tmpl[] = "/run/kxterm.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  setenv("TMUX_TMPDIR", "/run", 1);
  {
    kxterm::TermSession term;
    term.Start(dir, {"--file", monitorPath, "--interval", "200"});
    ASSERT_TRUE(term.WaitForText("CALLER 3"));

    NodeRecord fresh = FixtureRecord(2);
    std::memcpy(fresh.name, "FRESH CALLER", 13);
    BoardWrite(2, fresh);
    EXPECT_TRUE(term.WaitFor([](const std::string& s) { return kxterm::Has(kxterm::RowOf(s, 2), "FRESH CALLER"); }))
        << term.Screen();

    term.Keys({"Down", "Down", "Enter"});
    ASSERT_TRUE(term.WaitForText("Node Edit - Node 3"));
    term.Keys(std::vector<std::string>(30, "BSpace"));
    term.Type("sysop");
    const std::time_t before = std::time(nullptr);
    term.Keys({"Enter"});
    ASSERT_TRUE(term.WaitForText("Node 3 written."));
    const std::time_t after = std::time(nullptr);

    Bytes expected = image;
    EncodeNodeRecord(fresh, expected.data() + RecordOffsetFor(NODES, 2));
    NodeRecord edited = FixtureRecord(3);
    std::memcpy(edited.name, "SYSOP", 6);
    Bytes disk = ReadAll(boardPath);
    ASSERT_EQ(disk.size(), expected.size());
    NodeRecord written;
    DecodeNodeRecord(disk.data() + RecordOffsetFor(NODES, 3), &written);
    edited.lastUpdate = written.lastUpdate;  // the time of the write, checked below
    EncodeNodeRecord(edited, expected.data() + RecordOffsetFor(NODES, 3));
    EXPECT_EQ(disk, expected);
    std::tm a{}, b{};
    localtime_r(&before, &a);
    localtime_r(&after, &b);
    const int lo = a.tm_hour * 3600 + a.tm_min * 60 + a.tm_sec, hi = b.tm_hour * 3600 + b.tm_min * 60 + b.tm_sec;
    if (lo <= hi) {
      EXPECT_GE(written.lastUpdate, lo);
      EXPECT_LE(written.lastUpdate, hi);
    }

    term.Keys({"q"});
    EXPECT_EQ(term.WaitForExit(), 0);
    EXPECT_TRUE(term.TerminalRestored());
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

// ---- Two workstations: the board on one client, the monitor on another ---------------

// The board's lock, taken through the other client, reaches this one: the
// poll skips the record and the write waits its ten seconds and refuses.
TEST_F(NetfsTwoClients, BoardLockSkipsPollAndRefusesWrite) {
  ASSERT_EQ(Ask("LOCK 2"), "OK");
  EXPECT_FALSE(Poll(2)) << "the record the board holds was read";
  EXPECT_TRUE(Poll(1));
  EXPECT_TRUE(Poll(3));
  NodeRecord edited = FixtureRecord(2);
  std::memcpy(edited.message, "SYSOP WAS HERE", 15);
  int64_t start = MonotonicNs();
  EXPECT_EQ(WriteNodeRecord(2, FixtureRecord(2), edited), NodeWriteResult::LockRefused);
  EXPECT_GE(SinceS(start), 10.0);
  EXPECT_EQ(reports, std::vector<std::string>{"Unable to set file lock.\rThis node is being updated."});
  ASSERT_EQ(Ask("UNLOCK 2"), "OK");
  EXPECT_EQ(Ask("READ 2"), Hex(FixtureRecord(2)));
  EXPECT_EQ(WriteNodeRecord(2, FixtureRecord(2), edited), NodeWriteResult::Written);
  EXPECT_EQ(Ask("READ 2"), Hex(edited));
}

// The monitor's lock reaches the board's client; the neighbours stay free.
TEST_F(NetfsTwoClients, MonitorLockKeepsBoardOut) {
  uint32_t offset = NodeRecordOffset(2);
  ASSERT_EQ(RequestRecordLock(usernetHandle, F_WRLCK, offset), RECORD_LOCK_GRANTED);
  EXPECT_EQ(Ask("TRYLOCK 2"), "BUSY");
  EXPECT_EQ(Ask("TRYLOCK 1"), "FREE");
  EXPECT_EQ(Ask("TRYLOCK 3"), "FREE");
  ReleaseRecordLock(usernetHandle, offset);
  EXPECT_EQ(Ask("TRYLOCK 2"), "FREE");
}

// The board's client closing the file takes its lock away.
TEST_F(NetfsTwoClients, LockGoesWithClose) {
  ASSERT_EQ(Ask("LOCK 2"), "OK");
  ASSERT_FALSE(Poll(2));
  ASSERT_EQ(Ask("CLOSE"), "OK");
  int64_t start = MonotonicNs();
  bool shown = false;
  while (!shown && SinceS(start) < 15) shown = Poll(2);
  EXPECT_TRUE(shown) << "the board closed the file, its lock stayed";
  ASSERT_EQ(Ask("OPEN " + fileName), "OK");
}

// A record the board rewrites through its client, under its lock, shows in
// this client's very next poll of that node and in the edit dialog's read.
TEST_F(NetfsTwoClients, RewriteShowsInNextPoll) {
  for (int round = 0; round < 24; ++round) {
    int n = 1 + round % NODES;
    ASSERT_TRUE(Poll(n));
    NodeRecord r = FixtureRecord(n);
    std::string message = "FRESH " + std::to_string(round);
    std::memset(r.message, 0, REC_MESSAGE_LEN);
    std::memcpy(r.message, message.c_str(), message.size());
    ASSERT_EQ(Ask("WRITE " + std::to_string(n) + " " + message), "OK");
    std::string line;
    ASSERT_TRUE(Poll(n, &line));
    EXPECT_EQ(line, LineOf(n, r)) << "round " << round;
    NodeRecord read;
    ReadNodeRecord(n, &read);
    EXPECT_EQ(Hex(read), Hex(r)) << "round " << round;
  }
}

// An edit lands on the board's client byte for byte, and the whole file as
// that client reads it is the fixture with just that record changed.
TEST_F(NetfsTwoClients, EditLandsByteExactly) {
  NodeRecord opened;
  ReadNodeRecord(3, &opened);
  NodeRecord r = opened;
  r.statusFlag = 'C';
  std::memcpy(r.name, "SYSOP", 6);
  ASSERT_EQ(WriteNodeRecord(3, opened, r), NodeWriteResult::Written);
  EXPECT_EQ(Ask("READ 3"), Hex(r));
  Bytes expected = image;
  EncodeNodeRecord(r, expected.data() + RecordOffsetFor(NODES, 3));
  EXPECT_EQ(Ask("DUMP"), Hex(expected));
  EXPECT_TRUE(reports.empty());
}

// ---- Mounts that keep locks on the client ---------------------------------------------

// The monitor's lock stays on the client: the board, on the server's own
// disk, is granted a lock on the record the monitor is writing.
TEST_F(NetfsLocalLocks, MonitorLockNotSeenByBoard) {
  uint32_t offset = NodeRecordOffset(2);
  ASSERT_EQ(RequestRecordLock(usernetHandle, F_WRLCK, offset), RECORD_LOCK_GRANTED);
  EXPECT_TRUE(LockFree(boardPath, 2, false)) << "the monitor's lock reached the board";
  EXPECT_TRUE(LockFree(boardPath, 2, true)) << "the monitor's lock reached the board";
  ReleaseRecordLock(usernetHandle, offset);
}

// Nor does the board's lock reach the monitor: the poll reads the record
// the board holds, and a write lock for it is granted in the middle of the
// board's update.
TEST_F(NetfsLocalLocks, BoardLockNotSeenByMonitor) {
  BoardLock board(boardPath, 2, false);
  ASSERT_TRUE(board.locked());
  EXPECT_TRUE(Poll(2)) << "the board's lock reached the monitor";
  uint32_t offset = NodeRecordOffset(2);
  EXPECT_EQ(RequestRecordLock(usernetHandle, F_WRLCK, offset), RECORD_LOCK_GRANTED) << "the board's lock reached the monitor";
  ReleaseRecordLock(usernetHandle, offset);
}

// An SMB server still refuses reads and writes of bytes the board holds
// locked when the client keeps its own locks to itself (nobrl): the write
// lock is granted at once, so the write no longer waits for the board, and
// is refused as a failed write; the poll skips the record as a refused
// read. (Opening the edit dialog on such a record meets a refused read,
// which ends the program.)
TEST_F(NetfsLocalLocks, ServerRefusesBytesTheBoardHolds) {
  BoardLock board(boardPath, 2, false);
  ASSERT_TRUE(board.locked());
  EXPECT_FALSE(Poll(2));
  int64_t start = MonotonicNs();
  EXPECT_EQ(WriteNodeRecord(2, FixtureRecord(2), FixtureRecord(1)), NodeWriteResult::ShortWrite);
  EXPECT_LT(SinceS(start), 5.0) << "the write waited for the board's lock";
  EXPECT_EQ(reports, std::vector<std::string>{"Error updating file!\rERROR Line 1151"});
  board.End();
  EXPECT_EQ(ReadAll(boardPath), image);
}

// Without the lock as a point where the client drops its cache, a record
// the board rewrites is not in the monitor's next poll of it: the client
// answers from what it cached.
TEST_F(NetfsLocalLocks, RewriteMissedByNextPoll) {
  int missed = 0;
  for (int round = 0; round < 6; ++round) {
    int n = 1 + round % NODES;
    ASSERT_TRUE(Poll(n));
    NodeRecord r = FixtureRecord(n);
    std::string message = "STALE? " + std::to_string(round);
    std::memcpy(r.message, message.c_str(), message.size() + 1);
    BoardWrite(n, r);
    std::string line;
    ASSERT_TRUE(Poll(n, &line));
    if (line != LineOf(n, r)) ++missed;
  }
  std::printf("netfs: %d of 6 rewrites missed by the next poll\n", missed);
  EXPECT_GT(missed, 0);
}

// The soak on a mount whose locks stay on the client (nolock, or SMB with
// cache=none on a share with leases): the monitor's shared lock keeps no
// write of the board's out, and lines and records read half-way through one
// show.
TEST_F(NetfsLocalLocks, SoakTearsRecords) {
  SoakCounts k = Soak(boardPath);
  EXPECT_GT(k.torn, 0) << "the soak read no torn record: does this mount really keep its locks local?";
  EXPECT_GT(k.changes, 50);
}

// The soak on an SMB share that grants leases: the client keeps the file in
// its cache and the board's writes on the server's own disk never break
// the lease, so the monitor sees no write of the board's at all, only each
// node's first line. An edit goes into the client's cache too: written, yet
// not on the server's disk, where the board works, until the file is
// closed (at Quit).
TEST_F(NetfsLocalLocks, SoakMissesTheBoardsWrites) {
  SoakCounts k = Soak(boardPath);
  EXPECT_GT(k.lines, 200);
  EXPECT_LE(k.changes, NODES) << "the board's writes reached the monitor";
  NodeRecord r = FixtureRecord(3);
  std::memcpy(r.name, "SYSOP", 6);
  ASSERT_EQ(WriteNodeRecord(3, FixtureRecord(3), r), NodeWriteResult::Written);
  uint8_t bytes[NODE_RECORD_SIZE];
  EncodeNodeRecord(r, bytes);
  const Bytes edited(bytes, bytes + NODE_RECORD_SIZE);
  EXPECT_NE(BoardRecordBytes(3), edited) << "the edit reached the server's disk before the close";
  CloseUsernetFile();
  int64_t start = MonotonicNs();
  while (BoardRecordBytes(3) != edited && SinceS(start) < 15) usleep(50000);
  EXPECT_EQ(BoardRecordBytes(3), edited) << "the edit never reached the server's disk";
}
