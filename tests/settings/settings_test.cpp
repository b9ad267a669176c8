// The 698-byte settings image, the load with its floor and short files, and
// the atomic save that never destroys the previous file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace {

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
  void TearDown() override {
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

TEST_F(SettingsFile, SaveKeepsTheOldPermissionBitsAndLeavesNoTempFile) {
  WriteFile(SETTINGS_FILE_NAME, SampleImage());
  ASSERT_EQ(chmod(SETTINGS_FILE_NAME, 0600), 0);
  ASSERT_TRUE(LoadSettings());
  settings.updateInterval = 750;
  ASSERT_TRUE(SaveSettings());
  struct stat st;
  ASSERT_EQ(stat(SETTINGS_FILE_NAME, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(SETTINGS_FILE_NAME)[150], 750 & 0xFF);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{SETTINGS_FILE_NAME});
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

// A write that fails half-way (here the file-size limit, as a full disk
// would) leaves the previous file whole and no temporary file behind.
TEST_F(SettingsFile, FailedWriteKeepsThePreviousFile) {
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<uint8_t> image = SampleImage();
  WriteFile(SETTINGS_FILE_NAME, image);
  ASSERT_TRUE(LoadSettings());
  settings.updateInterval = 1234;
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit limit = old;
  limit.rlim_cur = 300;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  bool saved = SaveSettings();
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(saved);
  EXPECT_EQ(ReadFile(SETTINGS_FILE_NAME), image);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{SETTINGS_FILE_NAME});
}

TEST_F(SettingsFile, UnwritableDirectoryRefusesTheSave) {
  if (geteuid() == 0) GTEST_SKIP() << "directory permissions do not bind the superuser";
  WriteFile(SETTINGS_FILE_NAME, SampleImage());
  ASSERT_EQ(chmod(".", 0555), 0);
  EXPECT_FALSE(SaveSettings());
  chmod(".", 0755);
  EXPECT_EQ(ReadFile(SETTINGS_FILE_NAME), SampleImage());
}

// A settings file kept elsewhere through a link stays linked after a save.
TEST_F(SettingsFile, SaveThroughALinkReplacesItsTarget) {
  ASSERT_EQ(mkdir("real", 0755), 0);
  WriteFile("real/kestrix2.ini", SampleImage());
  ASSERT_EQ(symlink("real/kestrix2.ini", SETTINGS_FILE_NAME), 0);
  ASSERT_TRUE(LoadSettings());
  settings.priorityDelta = 3;
  ASSERT_TRUE(SaveSettings());
  struct stat st;
  ASSERT_EQ(lstat(SETTINGS_FILE_NAME, &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile("real/kestrix2.ini")[154], 3);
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

}  // namespace
