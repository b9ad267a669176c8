// Test fixtures for the usernet file: a temporary directory, a file of a
// given header and records laid out by the program's own encoders, and the
// capture of reported texts.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/poller.h"
#include "core/record.h"
#include "core/usernet.h"
#include "settings/settings.h"

namespace kxtest {

inline std::vector<std::string> reports;
inline void CaptureReport(const char* text) { reports.emplace_back(text); }

// For death tests: every report goes to stderr in brackets with its
// carriage returns spelled "\r", so a regular expression can match the
// exact texts and their order.
inline void ReportToStderr(const char* text) {
  std::string s = "[";
  for (const char* p = text; *p; ++p) s += (*p == '\r') ? std::string("\\r") : std::string(1, *p);
  s += "]";
  std::fputs(s.c_str(), stderr);
  std::fflush(stderr);
}

// A record with the given flag and texts; texts longer than their field
// fill it without a zero byte.
inline NodeRecord MakeRecord(uint8_t flag, const char* name = "", const char* city = "",
                             const char* operation = "", const char* message = "") {
  NodeRecord r{};
  r.statusFlag = flag;
  auto put = [](char* field, size_t width, const char* text) {
    std::memcpy(field, text, std::min(width, std::strlen(text)));
  };
  put(r.name, REC_NAME_LEN, name);
  put(r.city, REC_CITY_LEN, city);
  put(r.operation, REC_OPERATION_LEN, operation);
  put(r.message, REC_MESSAGE_LEN, message);
  return r;
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The bytes of a usernet file: header, bit areas filled with 0xB1 (they must
// never be touched), then the records.
inline std::vector<uint8_t> UsernetImage(uint16_t version, uint16_t nodeCount,
                                         const std::vector<NodeRecord>& records) {
  std::vector<uint8_t> bytes(RecordOffsetFor(nodeCount, 1) + NODE_RECORD_SIZE * records.size(), 0xB1);
  NodeFileHeader h{version, nodeCount, {0xEE, 0xFF}};
  EncodeNodeFileHeader(h, bytes.data());
  for (size_t i = 0; i < records.size(); ++i)
    EncodeNodeRecord(records[i], bytes.data() + RecordOffsetFor(nodeCount, int(i) + 1));
  return bytes;
}

// The usernet file at `path`, one node per record: the one writer of the
// file's format for every test.
inline void WriteUsernet(const std::string& path, const std::vector<NodeRecord>& records, uint16_t version = 152) {
  WriteAll(path, UsernetImage(version, uint16_t(records.size()), records));
}

// Each test gets a fresh directory, a clean module state and a capture of
// the reported texts. The usernet path is stored in the settings block the
// way the settings dialog leaves it.
class UsernetTest : public ::testing::Test {
 protected:
  std::string dir;
  std::string path;

  void SetUp() override {
    char tmpl[] = "/tmp/kxcore.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/usernet.dat";
    reports.clear();
    SetReportSink(CaptureReport);
    // A lock holder may already have been let go by another helper process.
    std::signal(SIGPIPE, SIG_IGN);
    CloseUsernetFile();
    std::memset(&settings, 0, sizeof settings);
    nodeFileHeader = NodeFileHeader{};
    nextNode = 1;
    recordLockWaitMs = 300;
    recordWaitAbandoned = nullptr;
    headerAccessWaitMs = 10000;
  }

  void TearDown() override {
    CloseUsernetFile();
    SetReportSink(nullptr);
    SetFatalTeardown(nullptr);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  void SetPath(const std::string& p) {
    std::memset(settings.usernetPath, 0, sizeof settings.usernetPath);
    std::memcpy(settings.usernetPath, p.c_str(), std::min(p.size(), sizeof settings.usernetPath - 1));
  }

  // Writes the file, opens it as start-up does and takes its header as
  // the header read would.
  void OpenFile(uint16_t nodeCount, const std::vector<NodeRecord>& records, uint16_t version = 152) {
    WriteAll(path, UsernetImage(version, nodeCount, records));
    SetPath(path);
    ASSERT_EQ(OpenUsernetFile(path.c_str()), 0);
    nodeFileHeader = NodeFileHeader{version, nodeCount, {0, 0}};
  }
};

// A separate process holding a classic POSIX lock on [start, start+len),
// the way a host on Linux locks a record while it rewrites it.
class LockHolder {
 public:
  LockHolder(const std::string& path, off_t start, off_t len, short type = F_WRLCK) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      int fd = open(path.c_str(), O_RDWR);
      struct flock fl = {};
      fl.l_type = type;
      fl.l_whence = SEEK_SET;
      fl.l_start = start;
      fl.l_len = len;
      char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      char c = 'r';
      (void)!read(release[0], &c, 1);
      // A command byte 'w' asks the holder to rewrite its range with 0x5A
      // bytes before it lets go.
      if (c == 'w' && fd >= 0) {
        std::vector<uint8_t> fill(size_t(len), 0x5A);
        (void)!pwrite(fd, fill.data(), fill.size(), start);
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    releaseFd_ = release[1];
    char ok = 'n';
    (void)!read(ready[0], &ok, 1);
    close(ready[0]);
    locked_ = ok == 'y';
  }
  ~LockHolder() { Release(); }
  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }

  void Release(char command = 'r') {
    if (releaseFd_ < 0) return;
    (void)!write(releaseFd_, &command, 1);
    close(releaseFd_);
    releaseFd_ = -1;
    int status;
    waitpid(pid_, &status, 0);
  }
  int releaseFd() const { return releaseFd_; }

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
  bool locked_ = false;
};

// Asks from a fresh process whether any lock lies on [start, start+len):
// returns the lock type seen there (F_UNLCK when free).
inline int LockSeenFromOtherProcess(const std::string& path, off_t start, off_t len) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    if (fd < 0 || fcntl(fd, F_GETLK, &fl) != 0) _exit(99);
    _exit(fl.l_type);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another process, as a board does, writes node n's record whole under a
// lock on exactly its bytes, waiting for the lock as long as it takes.
// True when it wrote.
inline bool BoardWritesRecord(const std::string& path, unsigned nodeCount, int n, const NodeRecord& record) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(RecordOffsetFor(nodeCount, unsigned(n)));
    fl.l_len = NODE_RECORD_SIZE;
    uint8_t bytes[NODE_RECORD_SIZE];
    EncodeNodeRecord(record, bytes);
    bool ok = fd >= 0 && fcntl(fd, F_SETLKW, &fl) == 0 &&
              pwrite(fd, bytes, sizeof bytes, fl.l_start) == NODE_RECORD_SIZE;
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kxtest
