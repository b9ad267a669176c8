// The settings record and its file "kestrix2.ini": an exact 698-byte
// little-endian image, read once at start-up and written whole.
#include "settings/settings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const SETTINGS_FILE_NAME = "kestrix2.ini";

SettingsBlock settings;

namespace {

// Offsets inside the file image. The window position record follows the
// reserved bytes; its fields keep the window system's order (height before
// width, y before x).
constexpr int SET_PATH = 0;
constexpr int SET_INTERVAL = 150;
constexpr int SET_PRIORITY = 154;
constexpr int SET_RESERVED = 158;
constexpr int SET_WINDOWPOS = 662;
constexpr int SET_WP_FL = SET_WINDOWPOS + 0;
constexpr int SET_WP_CY = SET_WINDOWPOS + 4;
constexpr int SET_WP_CX = SET_WINDOWPOS + 8;
constexpr int SET_WP_Y = SET_WINDOWPOS + 12;
constexpr int SET_WP_X = SET_WINDOWPOS + 16;
constexpr int SET_WP_BEHIND = SET_WINDOWPOS + 20;
constexpr int SET_WP_HWND = SET_WINDOWPOS + 24;
constexpr int SET_WP_RES1 = SET_WINDOWPOS + 28;
constexpr int SET_WP_RES2 = SET_WINDOWPOS + 32;
static_assert(SET_WP_RES2 + 4 == SETTINGS_FILE_SIZE);
static_assert(SET_RESERVED + SETTINGS_RESERVED_LEN == SET_WINDOWPOS);

constexpr int32_t UPDATE_INTERVAL_FLOOR = 100;

uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
int32_t GetI32(const uint8_t* p) { return int32_t(GetU32(p)); }
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
void PutI32(uint8_t* p, int32_t v) { PutU32(p, uint32_t(v)); }

// Writes all of `len` bytes to a file nobody else sees yet; a partial write
// there is continued, an error ends it.
bool WriteAll(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= size_t(n);
  }
  return true;
}

// The name that the save really replaces: the file itself, or the target of
// a symbolic link named "kestrix2.ini", so that a linked settings file stays
// linked. Returns false when the link's target cannot be resolved.
bool ResolveSettingsTarget(char target[PATH_MAX]) {
  struct stat st;
  if (lstat(SETTINGS_FILE_NAME, &st) == 0 && S_ISLNK(st.st_mode)) {
    return realpath(SETTINGS_FILE_NAME, target) != nullptr;
  }
  std::strcpy(target, SETTINGS_FILE_NAME);
  return true;
}

}  // namespace

void DecodeSettingsBlock(const uint8_t bytes[SETTINGS_FILE_SIZE], SettingsBlock* block) {
  std::memcpy(block->usernetPath, bytes + SET_PATH, SETTINGS_PATH_LEN);
  block->updateInterval = GetI32(bytes + SET_INTERVAL);
  block->priorityDelta = GetI32(bytes + SET_PRIORITY);
  std::memcpy(block->reserved, bytes + SET_RESERVED, SETTINGS_RESERVED_LEN);
  WindowPosRecord& wp = block->windowPos;
  wp.fl = GetU32(bytes + SET_WP_FL);
  wp.cy = GetI32(bytes + SET_WP_CY);
  wp.cx = GetI32(bytes + SET_WP_CX);
  wp.y = GetI32(bytes + SET_WP_Y);
  wp.x = GetI32(bytes + SET_WP_X);
  wp.hwndInsertBehind = GetU32(bytes + SET_WP_BEHIND);
  wp.hwnd = GetU32(bytes + SET_WP_HWND);
  wp.ulReserved1 = GetU32(bytes + SET_WP_RES1);
  wp.ulReserved2 = GetU32(bytes + SET_WP_RES2);
}

void EncodeSettingsBlock(const SettingsBlock& block, uint8_t bytes[SETTINGS_FILE_SIZE]) {
  std::memcpy(bytes + SET_PATH, block.usernetPath, SETTINGS_PATH_LEN);
  PutI32(bytes + SET_INTERVAL, block.updateInterval);
  PutI32(bytes + SET_PRIORITY, block.priorityDelta);
  std::memcpy(bytes + SET_RESERVED, block.reserved, SETTINGS_RESERVED_LEN);
  const WindowPosRecord& wp = block.windowPos;
  PutU32(bytes + SET_WP_FL, wp.fl);
  PutI32(bytes + SET_WP_CY, wp.cy);
  PutI32(bytes + SET_WP_CX, wp.cx);
  PutI32(bytes + SET_WP_Y, wp.y);
  PutI32(bytes + SET_WP_X, wp.x);
  PutU32(bytes + SET_WP_BEHIND, wp.hwndInsertBehind);
  PutU32(bytes + SET_WP_HWND, wp.hwnd);
  PutU32(bytes + SET_WP_RES1, wp.ulReserved1);
  PutU32(bytes + SET_WP_RES2, wp.ulReserved2);
}

// A file shorter than the block fills only its first bytes; the rest keeps
// what the block held. Reading into an image of the current block and
// decoding the whole image gives exactly that. A file that opens but cannot
// be read (a directory of that name) counts as not there: the block stays
// as it was.
bool LoadSettings() {
  int fd = open(SETTINGS_FILE_NAME, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t image[SETTINGS_FILE_SIZE];
  EncodeSettingsBlock(settings, image);
  size_t got = 0;
  bool readable = true;
  while (got < sizeof image) {
    ssize_t n = read(fd, image + got, sizeof image - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readable = false;
      break;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  close(fd);
  if (!readable) return false;
  DecodeSettingsBlock(image, &settings);
  if (settings.updateInterval < UPDATE_INTERVAL_FLOOR) settings.updateInterval = UPDATE_INTERVAL_FLOOR;
  return true;
}

// Replaces the file atomically: the new image goes to a temporary file in
// the same directory, reaches the disk, and is renamed over the old one, so
// a failed write or a full disk leaves the previous settings intact. A
// read-only settings file (owner write bit clear, which is how the
// read-only attribute shows on shared volumes) refuses the save even to the
// superuser, as the old truncate-and-write would have been refused. The new
// file keeps the old file's permission bits; a first file gets the bits a
// plain create would give (0666 less the umask).
bool SaveSettings() {
  char target[PATH_MAX];
  if (!ResolveSettingsTarget(target)) return false;

  mode_t mode;
  struct stat st;
  if (stat(target, &st) == 0) {
    if (!S_ISREG(st.st_mode)) return false;
    if ((st.st_mode & S_IWUSR) == 0) return false;
    if (access(target, W_OK) != 0) return false;
    mode = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  } else {
    return false;
  }

  // The temporary file lives beside the target so that the rename stays on
  // one file system.
  char temp[PATH_MAX + 8];
  const char* slash = std::strrchr(target, '/');
  size_t dirLen = slash ? size_t(slash - target) + 1 : 0;
  if (dirLen + std::strlen("kestrix2.ini.XXXXXX") + 1 > sizeof temp) return false;
  std::memcpy(temp, target, dirLen);
  std::strcpy(temp + dirLen, "kestrix2.ini.XXXXXX");

  int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) return false;

  uint8_t image[SETTINGS_FILE_SIZE];
  EncodeSettingsBlock(settings, image);
  bool ok = WriteAll(fd, image, sizeof image) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && std::rename(temp, target) != 0) ok = false;
  if (!ok) {
    unlink(temp);
    return false;
  }

  // Make the rename itself durable; the new file is in place either way.
  char dir[PATH_MAX];
  if (dirLen > 0) {
    std::memcpy(dir, target, dirLen);
    dir[dirLen] = '\0';
  } else {
    std::strcpy(dir, ".");
  }
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

// A path loaded from a file may fill all 150 bytes without a zero byte; it
// is used as its first 149 characters, the longest path the dialog accepts.
void SettingsUsernetPath(char out[SETTINGS_PATH_LEN]) {
  size_t len = 0;
  while (len < SETTINGS_PATH_LEN - 1 && settings.usernetPath[len] != '\0') ++len;
  std::memcpy(out, settings.usernetPath, len);
  out[len] = '\0';
}
