// Shared pieces of the simulator tests: a scratch directory, whole-file
// reads, the monitor's kind of locked record edit, and the check that a
// record is one the monitor can show.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/usernet.h"

namespace hosttest {

// A failed ASSERT_ anywhere ends the test at once, helpers included: the
// failure is turned into an exception that GoogleTest reports and stops
// the test with, so a helper whose file did not open cannot let the test
// go on into a crash. Installed once per test program, after the default
// printer so the failure is still printed where it happened.
class FatalFailureEndsTheTest : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.type() == ::testing::TestPartResult::kFatalFailure) throw ::testing::AssertionException(result);
  }
};
inline const bool fatalFailureEndsTheTest = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FatalFailureEndsTheTest);
  return true;
}();

struct TempDir {
  std::string path;
  TempDir() {
    char templ[] = "/tmp/kx-host-test-XXXXXX";
    const char* made = mkdtemp(templ);
    if (made == nullptr) std::abort();
    path = made;
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline struct flock Range(short type, uint32_t offset) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(offset);
  fl.l_len = NODE_RECORD_SIZE;
  return fl;
}

// Takes an OFD lock of `type` on the record at `offset`, waiting for a
// holder to let go, but not for ever: a simulator that never unlocks fails
// the test with a message instead of hanging it until CTest's time-out.
inline void LockRecordWithin(int fd, short type, uint32_t offset, std::chrono::milliseconds limit =
                                                                       std::chrono::seconds(5)) {
  struct flock fl = Range(type, offset);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    ASSERT_TRUE(errno == EAGAIN || errno == EACCES) << "lock request failed: " << std::strerror(errno);
    ASSERT_LT(std::chrono::steady_clock::now(), end)
        << "the record at " << offset << " stayed locked: the simulator never let go";
    usleep(1000);
  }
}

// Edits node n's record the way the monitor writes it back: through a
// descriptor of its own, under an OFD write lock on exactly the record.
template <typename Edit>
void OperatorEdit(const std::string& path, unsigned nodeCount, int n, Edit edit) {
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << path;
  uint32_t offset = RecordOffsetFor(nodeCount, n);
  struct flock fl = Range(F_WRLCK, offset);
  LockRecordWithin(fd, F_WRLCK, offset);
  uint8_t bytes[NODE_RECORD_SIZE];
  ASSERT_EQ(pread(fd, bytes, NODE_RECORD_SIZE, offset), NODE_RECORD_SIZE);
  NodeRecord rec;
  DecodeNodeRecord(bytes, &rec);
  edit(rec);
  EncodeNodeRecord(rec, bytes);
  ASSERT_EQ(pwrite(fd, bytes, NODE_RECORD_SIZE, offset), NODE_RECORD_SIZE);
  fl.l_type = F_UNLCK;
  fcntl(fd, F_OFD_SETLK, &fl);
  close(fd);
}

inline std::string Text(const char* field, size_t width) {
  return std::string(field, FieldTextLength(field, width));
}

inline void SetField(char* field, size_t width, const char* text) {
  std::memset(field, 0, width);
  std::memcpy(field, text, std::min(width - 1, std::strlen(text)));
}

// The flags a board shows in the simulator's play.
inline bool IsBoardFlag(uint8_t f) { return f != 0 && std::strchr(" 0ACDEFGHLMNOPSTUW", f) != nullptr; }

// Empty when the record is one the simulator may have written; otherwise
// what is wrong with it.
inline std::string RecordProblem(const uint8_t bytes[NODE_RECORD_SIZE]) {
  NodeRecord r;
  DecodeNodeRecord(bytes, &r);
  if (!IsBoardFlag(r.statusFlag)) return "flag " + std::to_string(r.statusFlag);
  if (r.mailWaiting > 1) return "mailWaiting " + std::to_string(r.mailWaiting);
  if (r.unused[0] != 0 || r.unused[1] != 0) return "unused bytes changed";
  struct Field { const char* f; size_t w; const char* what; };
  const Field fields[] = {{r.name, REC_NAME_LEN, "name"}, {r.city, REC_CITY_LEN, "city"},
                          {r.operation, REC_OPERATION_LEN, "operation"},
                          {r.message, REC_MESSAGE_LEN, "message"}};
  for (const Field& f : fields) {
    size_t len = FieldTextLength(f.f, f.w);
    if (len >= f.w) return std::string(f.what) + " has no zero byte";
    for (size_t i = 0; i < len; ++i)
      if (f.f[i] < ' ' || f.f[i] > '~' || (f.f[i] >= 'a' && f.f[i] <= 'z'))
        return std::string(f.what) + " holds a character that is not upper case text";
  }
  if (r.lastUpdate < 0 || r.lastUpdate >= 24 * 3600) return "lastUpdate " + std::to_string(r.lastUpdate);
  return "";
}

}  // namespace hosttest
