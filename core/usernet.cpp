// The usernet file's header and record offsets, the one handle and the
// access test by path.
#include "core/usernet.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core/mayblock.h"
#include "settings/byte_order.h"
#include "settings/settings.h"

NodeFileHeader nodeFileHeader;
int usernetHandle = -1;

// ---- Layout -------------------------------------------------------------

void DecodeNodeFileHeader(const uint8_t bytes[NODE_HEADER_SIZE], NodeFileHeader* header) {
  header->version = GetU16(bytes + 0);
  header->nodeCount = GetU16(bytes + 2);
  header->unused[0] = bytes[4];
  header->unused[1] = bytes[5];
}

void EncodeNodeFileHeader(const NodeFileHeader& header, uint8_t bytes[NODE_HEADER_SIZE]) {
  PutU16(bytes + 0, header.version);
  PutU16(bytes + 2, header.nodeCount);
  bytes[4] = header.unused[0];
  bytes[5] = header.unused[1];
}

// The header is followed by two bit areas of one bit per node each.
uint32_t recordAreaOffset(unsigned nodeCount) {
  return uint32_t(NODE_HEADER_SIZE) + 2u * ((uint32_t(nodeCount) + 7u) / 8u);
}

uint32_t RecordOffsetFor(unsigned nodeCount, unsigned n) {
  return recordAreaOffset(nodeCount) + (uint32_t(n) - 1u) * uint32_t(NODE_RECORD_SIZE);
}

uint32_t NodeRecordOffset(uint16_t n) { return RecordOffsetFor(nodeFileHeader.nodeCount, n); }

// ---- The open file ------------------------------------------------------

// Read-write, existing file only, no translation (Linux has none). Every
// process may go on reading and writing it: Linux opens share by nature.
// A write beyond the file-size limit must come back as a short write the
// operator is told about, not kill the monitor, so SIGXFSZ is ignored here,
// where the program first commits to writing the file.
// The file the handle holds, as it was opened.
static dev_t openedDevice;
static ino_t openedInode;

int OpenUsernetFile(const char* path) {
  CloseUsernetFile();
  std::signal(SIGXFSZ, SIG_IGN);
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return 1;
  AdoptUsernetHandle(fd);
  return 0;
}

int OpenUsernetFileReadOnly(const char* path) {
  CloseUsernetFile();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  AdoptUsernetHandle(fd);
  return 0;
}

void AdoptUsernetHandle(int fd) {
  if (usernetHandle >= 0 && usernetHandle != fd) close(usernetHandle);
  usernetHandle = fd;
  // A file server can hold a call up for seconds (see mayblock.h).
  struct statfs where;
  usernetCallsMayBlock = fstatfs(fd, &where) == 0 && FileSystemMayBlock(long(where.f_type));
  struct stat opened;
  if (fstat(fd, &opened) == 0) {
    openedDevice = opened.st_dev;
    openedInode = opened.st_ino;
  } else {
    openedDevice = 0;
    openedInode = 0;
  }
}

const char* const MSG_USERNET_NO_HANDLE =
    "Unable to obtain file handle.\rCheck your path under settings\rERROR Line 274";
const char* const MSG_USERNET_NO_HANDLE_NO_DIALOG =
    "Unable to obtain file handle.\rCheck the path given with --file\ror in kestrix2.ini\rERROR Line 274";

void CloseUsernetFile() {
  if (usernetHandle >= 0) {
    close(usernetHandle);
    usernetHandle = -1;
  }
}

// The path's file as the last access test that passed saw it. A poll step
// has just made that test, so it can tell a replaced file from this without
// a second stat of the path on every tick.
static struct stat lastAccessed;

// A board or a restore that writes a new file and renames it over the old
// one leaves this process holding the old, unlinked inode: reads show a
// frozen board and writes vanish. Only the path tells. `named` is the
// path's file, or null when the path names nothing.
static bool HandleIsNotFile(const struct stat* named) {
  if (usernetHandle < 0) return false;
  struct stat open;
  if (MayBlock([&] { return fstat(usernetHandle, &open); }) != 0) return false;
  if (open.st_nlink == 0) return true;
  if (named == nullptr) return false;
  return named->st_dev != open.st_dev || named->st_ino != open.st_ino;
}

bool UsernetFileReplaced() {
  char path[SETTINGS_PATH_LEN];
  SettingsUsernetPath(path);
  struct stat named;
  return HandleIsNotFile(MayBlock([&] { return stat(path, &named); }) == 0 ? &named : nullptr);
}

// The poll step's form, one stat per tick: the access test's stat of the
// path against the file as it was opened, with no fstat of the handle. The
// deleted file need not be asked for: a path that names nothing fails the
// access test first, and a path that names the held file keeps it linked.
// (While the handle is open its inode is not freed, so no new file gets
// its number.)
bool UsernetReplacedAtAccessTest() {
  if (usernetHandle < 0) return false;
  return lastAccessed.st_dev != openedDevice || lastAccessed.st_ino != openedInode;
}

int64_t UsernetSizeAtAccessTest() { return int64_t(lastAccessed.st_size); }

// By path, as the settings hold it now, so a path changed in the settings
// is tested from the next call on. "Read-only" is the owner's write bit:
// that is how file servers show the read-only attribute, and unlike
// access(2) it still means something when the monitor runs as root.
bool TestUsernetAccess(UsernetAccess mode) {
  char path[SETTINGS_PATH_LEN];
  SettingsUsernetPath(path);
  struct stat st;
  if (MayBlock([&] { return stat(path, &st); }) != 0) return false;
  if (mode == UsernetAccess::Write && (st.st_mode & S_IWUSR) == 0) return false;
  lastAccessed = st;
  return true;
}
