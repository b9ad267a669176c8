// The settings record and its file "kestrix2.ini": an exact 698-byte
// little-endian image, read once at start-up and written whole.
#include "settings/settings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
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

// What a save finds under the name: a file to rewrite in place, nothing
// yet (a first save, which makes the file whole before it has the name),
// or something it must not touch. A symbolic link is followed only when it
// was there at the load (the sysop keeps the file elsewhere) and belongs to
// this process's user; a link that appeared later, or that someone else
// owns, could point the save at any file on the system. A link of the
// sysop's that names no file yet is a first save of its target.
enum class SaveTarget { Rewrite, Create, Refuse };

SaveTarget FindSaveTarget(int* openFlags, std::string* createPath) {
  *openFlags = O_WRONLY | O_NONBLOCK | O_CLOEXEC;
  struct stat st;
  if (lstat(SETTINGS_FILE_NAME, &st) != 0) {
    if (errno != ENOENT) return SaveTarget::Refuse;
    *createPath = SETTINGS_FILE_NAME;
    return SaveTarget::Create;
  }
  if (!S_ISLNK(st.st_mode)) {
    *openFlags |= O_NOFOLLOW;
    return SaveTarget::Rewrite;
  }
  if (!settingsWasLink || st.st_uid != geteuid()) return SaveTarget::Refuse;
  if (stat(SETTINGS_FILE_NAME, &st) == 0 || errno != ENOENT) return SaveTarget::Rewrite;
  char target[PATH_MAX];
  ssize_t len = readlink(SETTINGS_FILE_NAME, target, sizeof target);
  if (len <= 0 || size_t(len) >= sizeof target) return SaveTarget::Refuse;
  // Relative to the link's directory, which is the current one.
  createPath->assign(target, size_t(len));
  return SaveTarget::Create;
}

// One write of the whole image at offset 0: true only when all of it went.
bool WriteImage(int fd, const uint8_t image[SETTINGS_FILE_SIZE]) {
  ssize_t put;
  do {
    put = pwrite(fd, image, SETTINGS_FILE_SIZE, 0);
  } while (put < 0 && errno == EINTR);
  return put == ssize_t(SETTINGS_FILE_SIZE);
}

// The directory entry of a newly named file reaches the disk too, so that a
// crash right after a save that reported success does not lose the file.
// Some file systems cannot flush a directory; the file itself is whole.
void FlushDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

enum class Created { Made, Exists, Failed };

// Gives the whole, flushed file in `fd` the name `path`, never replacing
// something that took the name meanwhile where the file system can help
// it. An unnamed file (O_TMPFILE) is linked through /proc; a named one is
// linked and its temporary name dropped, or, where the file system has no
// hard links, renamed without replacing (RENAME_NOREPLACE). Only a file
// system that knows neither gets a plain rename, which replaces a file
// made under that name in the moment since the caller looked.
Created NameNewFile(int fd, const std::string& temp, const std::string& path) {
  if (temp.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return Created::Made;
    if (errno == ENOENT && linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return Created::Made;
    return errno == EEXIST ? Created::Exists : Created::Failed;
  }
  Created result = Created::Failed;
  if (link(temp.c_str(), path.c_str()) == 0) {
    result = Created::Made;
  } else if (errno == EEXIST) {
    result = Created::Exists;
  } else if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return Created::Made;
  } else if (errno == EEXIST) {
    result = Created::Exists;
  } else if ((errno == EINVAL || errno == ENOSYS) && rename(temp.c_str(), path.c_str()) == 0) {
    return Created::Made;
  }
  unlink(temp.c_str());
  return result;
}

// The first save: the whole image goes into a new file in the same
// directory, which gets its name only once it is whole and flushed. A disk
// that fills, or a kill, during the write leaves no settings file at all,
// so the next start is a first run again instead of a start that fails on
// an empty file's empty path. The file has the mode open() gives (0666
// less the umask). Where the file system knows no unnamed files, the new
// file has a name of its own beside the settings file until it is renamed;
// a kill at that moment may leave it behind, never the settings file short.
Created CreateWholeFile(const std::string& path, const uint8_t image[SETTINGS_FILE_SIZE]) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string temp;
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    temp = path + ".new-XXXXXX";
    fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Created::Failed;
    const mode_t mask = umask(0);
    umask(mask);
    (void)fchmod(fd, 0666 & ~mask);
  }
  bool whole = WriteImage(fd, image) && fdatasync(fd) == 0;
  Created result = Created::Failed;
  if (whole) result = NameNewFile(fd, temp, path);
  else if (!temp.empty()) unlink(temp.c_str());
  if (close(fd) != 0 && result == Created::Made) result = Created::Failed;
  if (result == Created::Made) FlushDirectory(dir);
  return result;
}

// Rewrites the file in place: see SaveSettings.
bool RewriteInPlace(int flags, const uint8_t image[SETTINGS_FILE_SIZE]) {
  int fd = open(SETTINGS_FILE_NAME, flags);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0) {
    close(fd);
    return false;
  }
  bool ok = WriteImage(fd, image) && ftruncate(fd, SETTINGS_FILE_SIZE) == 0 && fdatasync(fd) == 0;
  if (close(fd) != 0) ok = false;
  return ok;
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

// An existing file is rewritten in place: the same inode, so its owner,
// group, mode, ACLs, extended attributes and hard links stay as the sysop
// made them, and a writable file in a directory the user may not write
// still saves; nothing is ever chmod'ed or chown'ed. One write of the whole
// image at offset 0, then the cut to 698 bytes (a longer file), then the
// flush to disk: the file never has zero length, and the worst a crash
// half-way can leave is a file of the right length that is part old, part
// new. A short or failed write, cut or flush fails the save. A read-only
// settings file (owner write bit clear, which is how the read-only
// attribute shows on shared volumes) refuses the save even to the
// superuser, as its open for writing would be refused on the host. Only
// when there is no file yet is one made, whole, under the name (see
// CreateWholeFile); should another process make one meanwhile (a second
// monitor in the same directory), that one is rewritten in place.
bool SaveSettings() {
  uint8_t image[SETTINGS_FILE_SIZE];
  EncodeSettingsBlock(settings, image);
  int flags;
  std::string createPath;
  SaveTarget target = FindSaveTarget(&flags, &createPath);
  if (target == SaveTarget::Create) {
    Created made = CreateWholeFile(createPath, image);
    if (made != Created::Exists) return made == Created::Made;
    target = FindSaveTarget(&flags, &createPath);
  }
  return target == SaveTarget::Rewrite && RewriteInPlace(flags, image);
}

// A path loaded from a file may fill all 150 bytes without a zero byte; it
// is used as its first 149 characters, the longest path the dialog accepts.
void SettingsUsernetPath(char out[SETTINGS_PATH_LEN]) {
  const size_t len = strnlen(settings.usernetPath, SETTINGS_PATH_LEN - 1);  // each poll step asks
  std::memcpy(out, settings.usernetPath, len);
  out[len] = '\0';
}

bool SetSettingsUsernetPath(const char* path) {
  const size_t len = strnlen(path, SETTINGS_PATH_LEN);
  if (len >= size_t(SETTINGS_PATH_LEN)) return false;
  std::memset(settings.usernetPath, 0, sizeof settings.usernetPath);
  std::memcpy(settings.usernetPath, path, len);
  return true;
}
