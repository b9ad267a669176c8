// The settings record and its file "kestrix2.ini": an exact 698-byte
// little-endian image, read once at start-up and written whole.
#include "settings/settings.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/byte_order.h"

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

// Whether "kestrix2.ini" was a symbolic link when the settings were loaded:
// only such a link is followed by a later save.
bool settingsWasLink = false;

// The settings file is only ever a regular file. Anything else of that name
// (a FIFO, a device, a directory, a socket) is neither opened blocking nor
// written: a FIFO would stop the program in open() for ever, a device
// would take the image as input.
bool IsRegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The open flags for a save, or -1 when the save must not touch the name at
// all. A symbolic link is followed only when it was there at the load (the
// sysop keeps the file elsewhere) and belongs to this process's user; a
// link that appeared later, or that someone else owns, could point the
// save at any file on the system.
int SaveOpenFlags() {
  int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC;
  struct stat st;
  if (lstat(SETTINGS_FILE_NAME, &st) != 0) return errno == ENOENT ? flags | O_NOFOLLOW : -1;
  if (!S_ISLNK(st.st_mode)) return flags | O_NOFOLLOW;
  if (!settingsWasLink || st.st_uid != geteuid()) return -1;
  return flags;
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
// decoding the whole image gives exactly that. A read error after the open
// ends the reading but not the load: what was read counts, as a short file
// would, so that the first-run dialog never replaces a stored file that
// merely failed to read. Only a name that cannot be opened, or that is not
// a regular file, is a first run.
bool LoadSettings() {
  struct stat st;
  settingsWasLink = lstat(SETTINGS_FILE_NAME, &st) == 0 && S_ISLNK(st.st_mode);
  if (stat(SETTINGS_FILE_NAME, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Non-blocking, in case a FIFO took the name between the test and the open.
  int fd = open(SETTINGS_FILE_NAME, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  if (!IsRegularFile(fd)) {
    close(fd);
    return false;
  }
  uint8_t image[SETTINGS_FILE_SIZE];
  EncodeSettingsBlock(settings, image);
  size_t got = 0;
  while (got < sizeof image) {
    ssize_t n = read(fd, image + got, sizeof image - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  DecodeSettingsBlock(image, &settings);
  if (settings.updateInterval < UPDATE_INTERVAL_FLOOR) settings.updateInterval = UPDATE_INTERVAL_FLOOR;
  return true;
}

// Rewrites the file in place: the same inode, so its owner, group, mode,
// ACLs, extended attributes and hard links stay as the sysop made them, and
// a writable file in a directory the user may not write still saves. The
// file is created only when there is none, with the mode open() gives (0666
// less the umask); nothing is ever chmod'ed or chown'ed. One write of the
// whole image at offset 0, then the cut to 698 bytes (a longer file), then
// the flush to disk: the file never has zero length, and the worst a crash
// half-way can leave is a file of the right length that is part old, part
// new. A short or failed write, cut or flush fails the save. A read-only
// settings file (owner write bit clear, which is how the read-only
// attribute shows on shared volumes) refuses the save even to the
// superuser, as its open for writing would be refused on the host.
bool SaveSettings() {
  const int flags = SaveOpenFlags();
  if (flags < 0) return false;
  int fd = open(SETTINGS_FILE_NAME, flags, 0666);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0) {
    close(fd);
    return false;
  }
  uint8_t image[SETTINGS_FILE_SIZE];
  EncodeSettingsBlock(settings, image);
  ssize_t put;
  do {
    put = pwrite(fd, image, sizeof image, 0);
  } while (put < 0 && errno == EINTR);
  bool ok = put == ssize_t(sizeof image) && ftruncate(fd, SETTINGS_FILE_SIZE) == 0 && fdatasync(fd) == 0;
  if (close(fd) != 0) ok = false;
  return ok;
}

// A path loaded from a file may fill all 150 bytes without a zero byte; it
// is used as its first 149 characters, the longest path the dialog accepts.
void SettingsUsernetPath(char out[SETTINGS_PATH_LEN]) {
  size_t len = 0;
  while (len < SETTINGS_PATH_LEN - 1 && settings.usernetPath[len] != '\0') ++len;
  std::memcpy(out, settings.usernetPath, len);
  out[len] = '\0';
}
