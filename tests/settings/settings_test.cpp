// The 698-byte settings image, the load with its floor and short files, and
// the save in place that keeps the file the sysop made: its inode, owner,
// mode and links, in a directory the user may not write, never through a
// link that someone slipped in, never into a FIFO or a device.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mount.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "settings/settings.h"

// The test executable is linked with read, pwrite, fdatasync and open
// wrapped (see CMakeLists.txt): only the settings code's own calls come
// through here. readFaultAfter >= 0 makes the next read return at most that
// many bytes and every read after it fail with EIO. Each flush is counted,
// with the file's bytes as it saw them; flushFails makes it fail. killAt
// ends the process by SIGKILL at that point of a save, as a sysop's kill -9
// or a power cut would. noUnnamedFiles refuses O_TMPFILE as file systems
// without unnamed files do. atFirstFlush runs once, at the next flush,
// before it is done: another process acting while a save is under way.
namespace {
int readFaultAfter = -1;
int flushCount = 0;
bool flushFails = false;
std::vector<uint8_t> bytesAtFlush;
enum class KillAt { Nowhere, BeforeTheWrite, HalfWritten, AtTheFlush } killAt = KillAt::Nowhere;
bool noUnnamedFiles = false;
std::function<void()> atFirstFlush;
}  // namespace

extern "C" ssize_t __real_pwrite(int fd, const void* buf, size_t count, off_t offset);
extern "C" ssize_t __wrap_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  if (killAt == KillAt::BeforeTheWrite) raise(SIGKILL);
  if (killAt == KillAt::HalfWritten) {
    __real_pwrite(fd, buf, count / 2, offset);
    raise(SIGKILL);
  }
  return __real_pwrite(fd, buf, count, offset);
}

extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = mode_t(va_arg(ap, int));
    va_end(ap);
  }
  if (noUnnamedFiles && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return __real_open(path, flags, mode);
}

extern "C" ssize_t __real_read(int fd, void* buf, size_t count);
extern "C" ssize_t __wrap_read(int fd, void* buf, size_t count) {
  if (readFaultAfter < 0) return __real_read(fd, buf, count);
  if (readFaultAfter == 0) {
    errno = EIO;
    return -1;
  }
  ssize_t n = __real_read(fd, buf, std::min(count, size_t(readFaultAfter)));
  readFaultAfter = 0;
  return n;
}

extern "C" int __real_fdatasync(int fd);
extern "C" int __wrap_fdatasync(int fd) {
  if (killAt == KillAt::AtTheFlush) raise(SIGKILL);
  if (atFirstFlush) {
    std::function<void()> act = std::move(atFirstFlush);
    atFirstFlush = nullptr;
    act();
  }
  ++flushCount;
  // The save's handle is write-only: the bytes are read through a second one.
  std::ifstream in("/proc/self/fd/" + std::to_string(fd), std::ios::binary);
  bytesAtFlush.assign(std::istreambuf_iterator<char>(in), {});
  if (flushFails) {
    errno = EIO;
    return -1;
  }
  return __real_fdatasync(fd);
}

namespace {

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

std::vector<uint8_t> ReadFile(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const char* name, const std::vector<uint8_t>& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void PutLE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A full image with every field distinct: a path with a tail behind its
// zero, reserved bytes that are not zero, and a window position.
std::vector<uint8_t> SampleImage() {
  std::vector<uint8_t> b(SETTINGS_FILE_SIZE, 0);
  const char path[] = "/srv/bbs/usernet.dat";
  std::memcpy(b.data(), path, sizeof path);
  std::memcpy(b.data() + 100, "OLDTAIL", 7);
  PutLE32(b, 150, 2500);
  PutLE32(b, 154, uint32_t(-7));
  for (size_t i = 158; i < 662; ++i) b[i] = uint8_t(i * 7 + 3);
  PutLE32(b, 662, 0x0000ABCD);   // fl
  PutLE32(b, 666, 480);          // cy
  PutLE32(b, 670, 640);          // cx
  PutLE32(b, 674, 30);           // y
  PutLE32(b, 678, uint32_t(-12));  // x
  PutLE32(b, 682, 3);
  PutLE32(b, 686, 0x80000001);
  PutLE32(b, 690, 11);
  PutLE32(b, 694, 12);
  return b;
}

std::vector<std::string> DirEntries() {
  std::vector<std::string> names;
  DIR* d = opendir(".");
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

struct stat StatOf(const char* name) {
  struct stat st = {};
  EXPECT_EQ(lstat(name, &st), 0) << name;
  return st;
}

// Runs `body` in a child process, bounded by an alarm so that a hang is a
// failure and not a stuck suite, and as `nobody` when `asNobody` and the
// test runs as root (CI does): permissions do not bind the superuser. The
// child's own expectations decide its exit code.
void InChild(bool asNobody, const std::function<void()>& body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    if (asNobody && geteuid() == 0 && (setgid(NOGROUP) != 0 || setuid(NOBODY) != 0)) _exit(121);
    body();
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status) << " (a hang?)";
  ASSERT_NE(WEXITSTATUS(status), 121) << "could not become nobody";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's expectations failed (above)";
}

// Each test runs in a directory of its own, as the program runs in its
// current directory, with the block zero as at process start.
class SettingsFile : public ::testing::Test {
 protected:
  std::string dir;
  char oldCwd[4096];

  void SetUp() override {
    ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
    char tmpl[] = "/tmp/kxsettings.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::memset(&settings, 0, sizeof settings);
  }
  // Hands the directory and these files to nobody, as root; as another
  // user they already belong to the user the child runs as.
  void GiveToNobody(std::initializer_list<const char*> names) {
    if (geteuid() != 0) return;
    ASSERT_EQ(chown(".", NOBODY, NOGROUP), 0);
    for (const char* n : names) ASSERT_EQ(lchown(n, NOBODY, NOGROUP), 0) << n;
  }
  void TearDown() override {
    readFaultAfter = -1;
    flushFails = false;
    noUnnamedFiles = false;
    atFirstFlush = nullptr;
    ASSERT_EQ(chdir(oldCwd), 0);
    std::string cmd = "chmod -R u+w '" + dir + "' && rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
};

TEST(SettingsImage, FieldsAtTheirOffsets) {
  std::vector<uint8_t> image = SampleImage();
  SettingsBlock b;
  DecodeSettingsBlock(image.data(), &b);
  EXPECT_STREQ(b.usernetPath, "/srv/bbs/usernet.dat");
  EXPECT_EQ(b.updateInterval, 2500);
  EXPECT_EQ(b.priorityDelta, -7);
  EXPECT_EQ(b.reserved[0], uint8_t(158 * 7 + 3));
  EXPECT_EQ(b.windowPos.fl, 0xABCDu);
  EXPECT_EQ(b.windowPos.cy, 480);
  EXPECT_EQ(b.windowPos.cx, 640);
  EXPECT_EQ(b.windowPos.y, 30);
  EXPECT_EQ(b.windowPos.x, -12);
  EXPECT_EQ(b.windowPos.hwndInsertBehind, 3u);
  EXPECT_EQ(b.windowPos.hwnd, 0x80000001u);
  EXPECT_EQ(b.windowPos.ulReserved1, 11u);
  EXPECT_EQ(b.windowPos.ulReserved2, 12u);

  std::vector<uint8_t> back(SETTINGS_FILE_SIZE);
  EncodeSettingsBlock(b, back.data());
  EXPECT_EQ(back, image);
}

TEST_F(SettingsFile, NoFileIsAFirstRun) {
  EXPECT_FALSE(LoadSettings());
  SettingsBlock zero{};
  EXPECT_EQ(0, std::memcmp(&settings, &zero, sizeof settings));
  EXPECT_TRUE(DirEntries().empty());  // loading creates nothing
}

// Files of 0, 154, 698 and 700 bytes: a short file fills only the first
// bytes, the rest keeps what the block held; bytes past 698 are not read.
TEST_F(SettingsFile, LoadOfShortFullAndLongFiles) {
  std::vector<uint8_t> full = SampleImage();
  std::vector<uint8_t> p154(full.begin(), full.begin() + 154);
  PutLE32(p154, 150, 500);
  std::vector<uint8_t> long700 = full;
  long700.push_back(0xEE);
  long700.push_back(0xEF);
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    const char* path;
    int32_t interval, priority, cx;
    uint8_t reserved0;
  } cases[] = {
      {"empty", {}, "", 100, 0, 0, 0},
      {"154 bytes", p154, "/srv/bbs/usernet.dat", 500, 0, 0, 0},
      {"698 bytes", full, "/srv/bbs/usernet.dat", 2500, -7, 640, uint8_t(158 * 7 + 3)},
      {"700 bytes", long700, "/srv/bbs/usernet.dat", 2500, -7, 640, uint8_t(158 * 7 + 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(&settings, 0, sizeof settings);
    WriteFile(SETTINGS_FILE_NAME, c.file);
    ASSERT_TRUE(LoadSettings());
    EXPECT_STREQ(settings.usernetPath, c.path);
    EXPECT_EQ(settings.updateInterval, c.interval);
    EXPECT_EQ(settings.priorityDelta, c.priority);
    EXPECT_EQ(settings.windowPos.cx, c.cx);
    EXPECT_EQ(settings.reserved[0], c.reserved0);
  }
}

TEST_F(SettingsFile, ShortFileKeepsTheRestOfTheBlock) {
  settings.priorityDelta = 9;
  settings.windowPos.cx = 77;
  std::vector<uint8_t> file(154, 0);
  PutLE32(file, 150, 4000);
  WriteFile(SETTINGS_FILE_NAME, file);
  ASSERT_TRUE(LoadSettings());
  EXPECT_EQ(settings.updateInterval, 4000);
  EXPECT_EQ(settings.priorityDelta, 9);
  EXPECT_EQ(settings.windowPos.cx, 77);
}

TEST_F(SettingsFile, IntervalFloorAfterLoad) {
  struct Case {
    int32_t stored, loaded;
  } cases[] = {{99, 100}, {0, 100}, {-5, 100}, {INT32_MIN, 100}, {100, 100}, {101, 101}, {60000, 60000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    std::vector<uint8_t> image = SampleImage();
    PutLE32(image, 150, uint32_t(c.stored));
    WriteFile(SETTINGS_FILE_NAME, image);
    ASSERT_TRUE(LoadSettings());
    EXPECT_EQ(settings.updateInterval, c.loaded);
  }
}

// What was loaded goes back byte for byte: reserved bytes, the tail behind
// the path's zero, the window position fields nobody reads. A longer file
// comes back as exactly 698 bytes.
TEST_F(SettingsFile, SaveWritesBackWhatItLoaded) {
  std::vector<uint8_t> image = SampleImage();
  std::vector<uint8_t> longer = image;
  longer.resize(750, 0x77);
  WriteFile(SETTINGS_FILE_NAME, longer);
  ASSERT_TRUE(LoadSettings());
  ASSERT_TRUE(SaveSettings());
  EXPECT_EQ(ReadFile(SETTINGS_FILE_NAME), image);

  // A shorter path leaves the longer one's tail behind its zero.
  std::memcpy(settings.usernetPath, "/a", 3);
  ASSERT_TRUE(SaveSettings());
  std::vector<uint8_t> saved = ReadFile(SETTINGS_FILE_NAME);
  ASSERT_EQ(saved.size(), size_t(SETTINGS_FILE_SIZE));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(saved.data())), "/a");
  EXPECT_EQ(std::vector<uint8_t>(saved.begin() + 3, saved.end()),
            std::vector<uint8_t>(image.begin() + 3, image.end()));
}

TEST_F(SettingsFile, FirstSaveCreatesTheFileWithCreateMode) {
  settings.updateInterval = 1000;
  settings.priorityDelta = 5;
  mode_t old = umask(027);
  bool saved = SaveSettings();
  umask(old);
  ASSERT_TRUE(saved);
  std::vector<uint8_t> file = ReadFile(SETTINGS_FILE_NAME);
  ASSERT_EQ(file.size(), size_t(SETTINGS_FILE_SIZE));
  EXPECT_EQ(file[150] | file[151] << 8, 1000);
  EXPECT_EQ(file[154], 5);
  struct stat st;
  ASSERT_EQ(stat(SETTINGS_FILE_NAME, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{SETTINGS_FILE_NAME});
}

// A second monitor in the same directory makes its settings file while
// this one's first save is being written: that file is rewritten in place
// (the same inode, its mode kept), never replaced, and the save succeeds;
// no new file is left behind. Both ways of making the new file.
TEST_F(SettingsFile, FileThatAppearsDuringTheFirstSaveIsRewrittenInPlace) {
  const std::vector<uint8_t> other = SampleImage();
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed file" : "file under a temporary name");
    unlink(SETTINGS_FILE_NAME);
    noUnnamedFiles = !unnamed;
    std::memset(&settings, 0, sizeof settings);
    std::memcpy(settings.usernetPath, "/b", 3);
    settings.updateInterval = 1500;
    ino_t appeared = 0;
    atFirstFlush = [&] {
      WriteFile(SETTINGS_FILE_NAME, other);
      chmod(SETTINGS_FILE_NAME, 0604);
      appeared = StatOf(SETTINGS_FILE_NAME).st_ino;
    };
    ASSERT_TRUE(SaveSettings());
    ASSERT_NE(appeared, 0u) << "the save never flushed";
    const struct stat st = StatOf(SETTINGS_FILE_NAME);
    EXPECT_EQ(st.st_ino, appeared) << "the file that appeared was replaced";
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    std::vector<uint8_t> file = ReadFile(SETTINGS_FILE_NAME);
    ASSERT_EQ(file.size(), size_t(SETTINGS_FILE_SIZE));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(file.data())), "/b");
    EXPECT_EQ(file[150] | file[151] << 8, 1500);
    EXPECT_EQ(DirEntries(), std::vector<std::string>{SETTINGS_FILE_NAME});
  }
}

// Whether the directory holds nothing but a settings file that is exactly
// `image`, or no settings file at all, besides `others`. A leftover of the
// new file under its temporary name counts in `leftovers`.
void ExpectNoFileOrAWholeOne(const std::vector<uint8_t>& image, const std::vector<std::string>& others,
                             int* leftovers = nullptr) {
  for (const std::string& name : DirEntries()) {
    if (name == SETTINGS_FILE_NAME) {
      EXPECT_EQ(ReadFile(SETTINGS_FILE_NAME), image) << "a settings file that is not the whole image";
    } else if (leftovers && name.rfind(std::string(SETTINGS_FILE_NAME) + ".new-", 0) == 0) {
      ++*leftovers;
    } else {
      EXPECT_NE(std::find(others.begin(), others.end(), name), others.end()) << "left behind: " << name;
    }
  }
}

// The first save on a full disk fails and leaves no settings file, so the
// next start is a first run again rather than a start stopped by an empty
// file's empty path; with space back the save makes the whole file. Both
// ways of making a new file: unnamed (O_TMPFILE) and, where the file system
// has none, under a temporary name. A small tmpfs of this process's own,
// which needs root.
TEST_F(SettingsFile, FirstSaveOnAFullDiskLeavesNoFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  ASSERT_EQ(mkdir("full", 0755), 0);
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed new file" : "new file under a temporary name");
    InChild(false, [unnamed] {
      noUnnamedFiles = !unnamed;
      ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
      ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
      ASSERT_EQ(mount("tmpfs", "full", "tmpfs", 0, "size=16k"), 0) << strerror(errno);
      ASSERT_EQ(chdir("full"), 0);
      int filler = open("filler", O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(filler, 0);
      const std::vector<char> block(4096, 'f');
      while (write(filler, block.data(), block.size()) > 0) {
      }
      close(filler);
      settings.updateInterval = 1000;
      settings.priorityDelta = 5;
      std::strcpy(settings.usernetPath, "/srv/bbs/usernet.dat");
      EXPECT_FALSE(SaveSettings());
      EXPECT_EQ(DirEntries(), std::vector<std::string>{"filler"});

      ASSERT_EQ(unlink("filler"), 0);
      EXPECT_FALSE(LoadSettings());  // the next start: a first run, not a stop
      ASSERT_TRUE(SaveSettings());
      EXPECT_EQ(DirEntries(), std::vector<std::string>{SETTINGS_FILE_NAME});
      std::memset(&settings, 0, sizeof settings);
      ASSERT_TRUE(LoadSettings());
      EXPECT_STREQ(settings.usernetPath, "/srv/bbs/usernet.dat");
      EXPECT_EQ(settings.updateInterval, 1000);
      EXPECT_EQ(settings.priorityDelta, 5);
      ASSERT_EQ(chdir(".."), 0);
      ASSERT_EQ(umount("full"), 0);
    });
  }
}

// The program killed during its first save, before the write, half-way
// through it or at the flush, leaves no settings file or the whole one,
// never an empty or short one; and the next start loads it or is a first
// run whose save works. Where new files need a temporary name, that name
// may stay behind after the kill, the settings file still never short.
TEST_F(SettingsFile, FirstSaveKilledDuringTheWriteLeavesNoFileOrAWholeOne) {
  settings.updateInterval = 1000;
  settings.priorityDelta = 5;
  std::strcpy(settings.usernetPath, "/srv/bbs/usernet.dat");
  std::vector<uint8_t> image(SETTINGS_FILE_SIZE);
  EncodeSettingsBlock(settings, image.data());
  for (bool unnamed : {true, false}) {
    for (KillAt at : {KillAt::BeforeTheWrite, KillAt::HalfWritten, KillAt::AtTheFlush}) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed" : "temporary name") + ", kill " +
                   std::to_string(int(at)));
      ASSERT_EQ(std::system("rm -f kestrix2.ini*"), 0);
      std::fflush(nullptr);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        alarm(20);
        noUnnamedFiles = !unnamed;
        killAt = at;
        SaveSettings();
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save was not killed";
      int leftovers = 0;
      ExpectNoFileOrAWholeOne(image, {}, unnamed ? nullptr : &leftovers);
      EXPECT_LE(leftovers, 1);

      // The next start.
      SettingsBlock typed = settings;
      std::memset(&settings, 0, sizeof settings);
      if (LoadSettings()) {
        EXPECT_STREQ(settings.usernetPath, "/srv/bbs/usernet.dat");
      } else {
        settings = typed;
        ASSERT_TRUE(SaveSettings());
        EXPECT_EQ(ReadFile(SETTINGS_FILE_NAME), image);
      }
      settings = typed;
    }
  }
}

// A link of the sysop's that was there at the load and names no file yet:
// the first save makes its target, whole, and the link stays a link.
TEST_F(SettingsFile, FirstSaveThroughALinkMakesItsTarget) {
  ASSERT_EQ(mkdir("real", 0755), 0);
  ASSERT_EQ(symlink("real/kestrix2.ini", SETTINGS_FILE_NAME), 0);
  EXPECT_FALSE(LoadSettings());
  settings.updateInterval = 1000;
  ASSERT_TRUE(SaveSettings());
  EXPECT_TRUE(S_ISLNK(StatOf(SETTINGS_FILE_NAME).st_mode));
  std::vector<uint8_t> made = ReadFile("real/kestrix2.ini");
  ASSERT_EQ(made.size(), size_t(SETTINGS_FILE_SIZE));
  EXPECT_EQ(made[150] | made[151] << 8, 1000);
  DIR* d = opendir("real");
  int entries = 0;
  while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 1);
}

// The save rewrites the file it loaded: same inode, so a second hard link
// sees the new bytes, and the mode stays; nothing else appears beside it.
TEST_F(SettingsFile, SaveRewritesTheSameFile) {
  WriteFile(SETTINGS_FILE_NAME, SampleImage());
  ASSERT_EQ(chmod(SETTINGS_FILE_NAME, 0600), 0);
  ASSERT_EQ(link(SETTINGS_FILE_NAME, "other-name.ini"), 0);
  const ino_t inode = StatOf(SETTINGS_FILE_NAME).st_ino;
  ASSERT_TRUE(LoadSettings());
  settings.updateInterval = 750;
  ASSERT_TRUE(SaveSettings());
  struct stat st = StatOf(SETTINGS_FILE_NAME);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile("other-name.ini")[150], 750 & 0xFF);
  std::vector<std::string> names = DirEntries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{SETTINGS_FILE_NAME, "other-name.ini"}));
}

// The flush to disk comes after the write and the cut (it sees the whole
// new image, already 698 bytes long), once per save, and a failed flush is
// a failed save: it happens before the save reports success.
TEST_F(SettingsFile, SaveFlushesTheWrittenImageBeforeItSucceeds) {
  std::vector<uint8_t> longer = SampleImage();
  longer.resize(800, 0x55);
  WriteFile(SETTINGS_FILE_NAME, longer);
  ASSERT_TRUE(LoadSettings());
  settings.priorityDelta = 12;
  std::vector<uint8_t> expected(SETTINGS_FILE_SIZE);
  EncodeSettingsBlock(settings, expected.data());
  flushCount = 0;
  ASSERT_TRUE(SaveSettings());
  EXPECT_EQ(flushCount, 1);
  EXPECT_EQ(bytesAtFlush, expected);

  flushFails = true;
  EXPECT_FALSE(SaveSettings());
  EXPECT_EQ(flushCount, 2);
}

// A read-only settings file loads, but every save fails and leaves it as it
// was, for root too.
TEST_F(SettingsFile, ReadOnlyFileRefusesTheSave) {
  std::vector<uint8_t> image = SampleImage();
  WriteFile(SETTINGS_FILE_NAME, image);
  ASSERT_EQ(chmod(SETTINGS_FILE_NAME, 0444), 0);
  ASSERT_TRUE(LoadSettings());
  settings.updateInterval = 9999;
  EXPECT_FALSE(SaveSettings());
  EXPECT_EQ(ReadFile(SETTINGS_FILE_NAME), image);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{SETTINGS_FILE_NAME});
  EXPECT_EQ(settings.updateInterval, 9999);  // the block keeps its values
}

// A write cut short (here by the file-size limit, as a full disk would) is
// a failed save. The file keeps its full length: part new, part old, never
// empty.
TEST_F(SettingsFile, ShortWriteFailsAndLeavesAFileOfFullLength) {
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<uint8_t> image = SampleImage();
  WriteFile(SETTINGS_FILE_NAME, image);
  ASSERT_TRUE(LoadSettings());
  std::memset(settings.usernetPath, 'n', 149);
  settings.windowPos.x = 4321;
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit limit = old;
  limit.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  bool saved = SaveSettings();
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(saved);
  std::vector<uint8_t> after = ReadFile(SETTINGS_FILE_NAME);
  ASSERT_EQ(after.size(), size_t(SETTINGS_FILE_SIZE));
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 100), std::vector<uint8_t>(100, 'n'));
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 100, after.end()),
            std::vector<uint8_t>(image.begin() + 100, image.end()));
  EXPECT_EQ(DirEntries(), std::vector<std::string>{SETTINGS_FILE_NAME});
}

// A read error after the file was opened keeps what was read and counts as
// a load, not as a first run whose dialog would replace the stored file.
TEST_F(SettingsFile, ReadErrorAfterTheOpenCountsAsLoaded) {
  struct Case {
    int readBeforeError;
    const char* path;
    int32_t interval;
  } cases[] = {{154, "/srv/bbs/usernet.dat", 2500}, {0, "", 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readBeforeError);
    std::memset(&settings, 0, sizeof settings);
    WriteFile(SETTINGS_FILE_NAME, SampleImage());
    readFaultAfter = c.readBeforeError;
    bool loaded = LoadSettings();
    readFaultAfter = -1;
    EXPECT_TRUE(loaded);
    EXPECT_STREQ(settings.usernetPath, c.path);
    EXPECT_EQ(settings.updateInterval, c.interval);
    EXPECT_EQ(settings.priorityDelta, 0);  // not reached by the read
    EXPECT_EQ(settings.windowPos.cx, 0);
  }
}

// A writable settings file in a directory the user may not write saves in
// place; with no file there the first save cannot create one and fails.
// Run as nobody: directory permissions do not bind root.
TEST_F(SettingsFile, UnwritableDirectoryStillSavesAWritableFile) {
  WriteFile(SETTINGS_FILE_NAME, SampleImage());
  GiveToNobody({SETTINGS_FILE_NAME});
  const ino_t inode = StatOf(SETTINGS_FILE_NAME).st_ino;
  ASSERT_EQ(chmod(".", 0555), 0);
  InChild(true, [] {
    ASSERT_TRUE(LoadSettings());
    settings.windowPos.x = 777;
    EXPECT_TRUE(SaveSettings());
  });
  EXPECT_EQ(StatOf(SETTINGS_FILE_NAME).st_ino, inode);
  EXPECT_EQ(ReadFile(SETTINGS_FILE_NAME)[678], 777 & 0xFF);

  ASSERT_EQ(chmod(".", 0755), 0);
  ASSERT_EQ(unlink(SETTINGS_FILE_NAME), 0);
  ASSERT_EQ(chmod(".", 0555), 0);
  InChild(true, [] {
    EXPECT_FALSE(LoadSettings());
    EXPECT_FALSE(SaveSettings());
  });
  EXPECT_TRUE(DirEntries().empty());
}

// A file the sysop owns, with its mode and a second hard link, keeps all
// three when root saves it (the README suggests sudo for a raised
// priority), and its owner can save it again afterwards. A set-id file is
// never turned into a root-owned set-id file. As another user than root
// the file is that user's own and the same holds.
TEST_F(SettingsFile, RootSaveKeepsOwnerModeAndLinks) {
  for (mode_t mode : {mode_t(0640), mode_t(06755)}) {
    SCOPED_TRACE(mode);
    unlink(SETTINGS_FILE_NAME);
    unlink("hardlink.ini");
    WriteFile(SETTINGS_FILE_NAME, SampleImage());
    ASSERT_EQ(link(SETTINGS_FILE_NAME, "hardlink.ini"), 0);
    GiveToNobody({SETTINGS_FILE_NAME});
    ASSERT_EQ(chmod(SETTINGS_FILE_NAME, mode), 0);
    const struct stat before = StatOf(SETTINGS_FILE_NAME);

    std::memset(&settings, 0, sizeof settings);
    ASSERT_TRUE(LoadSettings());
    settings.windowPos.cx = 1234;
    ASSERT_TRUE(SaveSettings());
    struct stat after = StatOf(SETTINGS_FILE_NAME);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mode & 0777, mode & 0777);
    // The kernel may clear set-id bits on a write; it must never be the
    // file's owner that changes.
    if (before.st_uid != 0) {
      EXPECT_FALSE(after.st_uid == 0 && (after.st_mode & 06000) != 0);
    }
    if ((mode & 06000) == 0) {
      EXPECT_EQ(after.st_mode & 07777, mode);
    }
    EXPECT_EQ(ReadFile("hardlink.ini")[670], 1234 & 0xFF);

    InChild(true, [] {
      ASSERT_TRUE(LoadSettings());
      settings.windowPos.cx = 99;
      EXPECT_TRUE(SaveSettings()) << "the owner cannot save after the root save";
    });
    EXPECT_EQ(ReadFile("hardlink.ini")[670], 99);
  }
}

// Symbolic links. One that was there at the load is followed by the save,
// its target rewritten in place. One that replaced the file after the
// load, or one that belongs to another user, is not followed: the save
// fails as an open failure would, and the link's target is untouched.
TEST_F(SettingsFile, SaveThroughALinkReplacesItsTarget) {
  ASSERT_EQ(mkdir("real", 0755), 0);
  WriteFile("real/kestrix2.ini", SampleImage());
  const ino_t inode = StatOf("real/kestrix2.ini").st_ino;
  ASSERT_EQ(symlink("real/kestrix2.ini", SETTINGS_FILE_NAME), 0);
  ASSERT_TRUE(LoadSettings());
  settings.priorityDelta = 3;
  ASSERT_TRUE(SaveSettings());
  EXPECT_TRUE(S_ISLNK(StatOf(SETTINGS_FILE_NAME).st_mode));
  EXPECT_EQ(StatOf("real/kestrix2.ini").st_ino, inode);
  EXPECT_EQ(ReadFile("real/kestrix2.ini")[154], 3);
}

TEST_F(SettingsFile, LinkThatAppearedAfterTheLoadIsNotFollowed) {
  const std::vector<uint8_t> victim(50, 'v');
  WriteFile("victim", victim);
  WriteFile(SETTINGS_FILE_NAME, SampleImage());
  ASSERT_TRUE(LoadSettings());
  ASSERT_EQ(unlink(SETTINGS_FILE_NAME), 0);
  ASSERT_EQ(symlink("victim", SETTINGS_FILE_NAME), 0);
  EXPECT_FALSE(SaveSettings());
  EXPECT_EQ(ReadFile("victim"), victim);
  EXPECT_TRUE(S_ISLNK(StatOf(SETTINGS_FILE_NAME).st_mode));
}

// Root runs the monitor where nobody's link points at root's file.
TEST_F(SettingsFile, LinkOfAnotherUserIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  const std::vector<uint8_t> victim = SampleImage();
  WriteFile("victim", victim);
  ASSERT_EQ(symlink("victim", SETTINGS_FILE_NAME), 0);
  ASSERT_EQ(lchown(SETTINGS_FILE_NAME, NOBODY, NOGROUP), 0);
  ASSERT_TRUE(LoadSettings());
  settings.priorityDelta = 3;
  EXPECT_FALSE(SaveSettings());
  EXPECT_EQ(ReadFile("victim"), victim);
}

// A name that is not a regular file is a first run for the load and a
// failed open for the save: no hang in open (a FIFO without a writer), no
// byte written (a FIFO with a reader, a device behind a link).
TEST_F(SettingsFile, NonRegularFileIsNeitherOpenedBlockingNorWritten) {
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"fifo", [] { ASSERT_EQ(mkfifo(SETTINGS_FILE_NAME, 0666), 0); }},
      {"directory", [] { ASSERT_EQ(mkdir(SETTINGS_FILE_NAME, 0777), 0); }},
      {"socket",
       [] {
         int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr = {};
         addr.sun_family = AF_UNIX;
         std::strcpy(addr.sun_path, SETTINGS_FILE_NAME);
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         close(s);
       }},
      {"device behind a link", [] { ASSERT_EQ(symlink("/dev/null", SETTINGS_FILE_NAME), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::system("rm -rf kestrix2.ini");
    c.make();
    InChild(false, [] {
      EXPECT_FALSE(LoadSettings());
      settings.updateInterval = 1000;
      EXPECT_FALSE(SaveSettings());
    });
  }

  // A FIFO with a reader waiting: the save opens nothing it would write to.
  std::system("rm -rf kestrix2.ini");
  ASSERT_EQ(mkfifo(SETTINGS_FILE_NAME, 0666), 0);
  int reader = open(SETTINGS_FILE_NAME, O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  InChild(false, [] { EXPECT_FALSE(SaveSettings()); });
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 0) << "the save wrote into the FIFO";
  close(reader);
}

// The sysop's own link, there at the load, to a block device (here a loop
// device over a file): the save finds no regular file behind it and writes
// nothing, not even the image's first bytes at the device's start. Attaching
// a loop device needs root.
TEST_F(SettingsFile, LinkToABlockDeviceIsNeverWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
  std::vector<uint8_t> disk(64 * 1024);
  for (size_t i = 0; i < disk.size(); ++i) disk[i] = uint8_t(i * 13 + 7);
  WriteFile("disk.img", disk);
  FILE* p = popen("losetup --find --show disk.img", "r");
  ASSERT_NE(p, nullptr);
  char name[64] = "";
  const bool named = fgets(name, sizeof name, p) != nullptr;
  pclose(p);
  ASSERT_TRUE(named && std::strncmp(name, "/dev/loop", 9) == 0) << "no loop device: " << name;
  name[std::strcspn(name, "\n")] = '\0';
  ASSERT_EQ(symlink(name, SETTINGS_FILE_NAME), 0);
  EXPECT_FALSE(LoadSettings());
  std::memset(settings.usernetPath, 'X', 149);
  EXPECT_FALSE(SaveSettings());
  std::vector<uint8_t> start(SETTINGS_FILE_SIZE);
  int dev = open(name, O_RDONLY);
  EXPECT_GE(dev, 0);
  EXPECT_EQ(pread(dev, start.data(), start.size(), 0), ssize_t(start.size()));
  close(dev);
  std::system(("losetup -d " + std::string(name)).c_str());
  EXPECT_EQ(start, std::vector<uint8_t>(disk.begin(), disk.begin() + SETTINGS_FILE_SIZE))
      << "the save wrote into the device";
  EXPECT_EQ(ReadFile("disk.img"), disk);
}

TEST_F(SettingsFile, UsernetPathIsBoundedWhenUsed) {
  char out[SETTINGS_PATH_LEN];
  std::memset(settings.usernetPath, 'p', SETTINGS_PATH_LEN);
  SettingsUsernetPath(out);
  EXPECT_EQ(std::string(out), std::string(149, 'p'));
  std::memcpy(settings.usernetPath, "/x\0yyy", 6);
  SettingsUsernetPath(out);
  EXPECT_STREQ(out, "/x");
}

// A path given on a command line replaces the whole field, so nothing of a
// longer path loaded before it trails behind its zero byte; one that does
// not fit changes nothing, since cut short it would name another file.
TEST_F(SettingsFile, UsernetPathGivenFillsTheFieldOrNothing) {
  std::memset(settings.usernetPath, 'o', SETTINGS_PATH_LEN);
  ASSERT_TRUE(SetSettingsUsernetPath("/srv/bbs/usernet.dat"));
  EXPECT_STREQ(settings.usernetPath, "/srv/bbs/usernet.dat");
  for (int i = 20; i < SETTINGS_PATH_LEN; ++i) ASSERT_EQ(settings.usernetPath[i], '\0') << i;

  const std::string longest(SETTINGS_PATH_LEN - 1, 'l');
  ASSERT_TRUE(SetSettingsUsernetPath(longest.c_str()));
  EXPECT_EQ(std::string(settings.usernetPath), longest);

  const std::string tooLong(SETTINGS_PATH_LEN, 't');
  EXPECT_FALSE(SetSettingsUsernetPath(tooLong.c_str()));
  EXPECT_EQ(std::string(settings.usernetPath), longest) << "a refused path changed the field";
}

}  // namespace
