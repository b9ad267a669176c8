// The usernet file's layout, its status texts, the one handle and the
// access test by path.
#include "core/usernet.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "codepage/codepage.h"
#include "core/decimal.h"
#include "core/mayblock.h"
#include "settings/byte_order.h"
#include "settings/settings.h"

NodeFileHeader nodeFileHeader;
int usernetHandle = -1;

// ---- Layout -------------------------------------------------------------

static_assert(REC_LASTUPDATE + 4 == NODE_RECORD_SIZE);
static_assert(REC_MESSAGE + REC_MESSAGE_LEN == REC_LASTUPDATE);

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

void DecodeNodeRecord(const uint8_t bytes[NODE_RECORD_SIZE], NodeRecord* record) {
  record->statusFlag = bytes[REC_STATUSFLAG];
  record->mailWaiting = bytes[REC_MAILWAITING];
  record->unused[0] = bytes[REC_UNUSED];
  record->unused[1] = bytes[REC_UNUSED + 1];
  std::memcpy(record->name, bytes + REC_NAME, REC_NAME_LEN);
  std::memcpy(record->city, bytes + REC_CITY, REC_CITY_LEN);
  std::memcpy(record->operation, bytes + REC_OPERATION, REC_OPERATION_LEN);
  std::memcpy(record->message, bytes + REC_MESSAGE, REC_MESSAGE_LEN);
  record->lastUpdate = GetI32(bytes + REC_LASTUPDATE);
}

void EncodeNodeRecord(const NodeRecord& record, uint8_t bytes[NODE_RECORD_SIZE]) {
  bytes[REC_STATUSFLAG] = record.statusFlag;
  bytes[REC_MAILWAITING] = record.mailWaiting;
  bytes[REC_UNUSED] = record.unused[0];
  bytes[REC_UNUSED + 1] = record.unused[1];
  std::memcpy(bytes + REC_NAME, record.name, REC_NAME_LEN);
  std::memcpy(bytes + REC_CITY, record.city, REC_CITY_LEN);
  std::memcpy(bytes + REC_OPERATION, record.operation, REC_OPERATION_LEN);
  std::memcpy(bytes + REC_MESSAGE, record.message, REC_MESSAGE_LEN);
  PutI32(bytes + REC_LASTUPDATE, record.lastUpdate);
}

// The header is followed by two bit areas of one bit per node each.
uint32_t recordAreaOffset(unsigned nodeCount) {
  return uint32_t(NODE_HEADER_SIZE) + 2u * ((uint32_t(nodeCount) + 7u) / 8u);
}

uint32_t RecordOffsetFor(unsigned nodeCount, unsigned n) {
  return recordAreaOffset(nodeCount) + (uint32_t(n) - 1u) * uint32_t(NODE_RECORD_SIZE);
}

uint32_t NodeRecordOffset(uint16_t n) { return RecordOffsetFor(nodeFileHeader.nodeCount, n); }

size_t FieldTextLength(const char* field, size_t width) {
  const void* zero = std::memchr(field, '\0', width);
  return zero ? size_t(static_cast<const char*>(zero) - field) : width;
}

// Every byte takes at most three.
std::string FieldUtf8(const char* field, size_t width) {
  char text[3 * REC_MESSAGE_LEN + 1];
  size_t n = Cp437ToUtf8(field, FieldTextLength(field, width), text, sizeof text);
  return std::string(text, n);
}

// ---- Status texts -------------------------------------------------------

namespace {

struct NamedFlag {
  uint8_t code;
  const char* text;
};

constexpr NamedFlag NAMED_FLAGS[] = {
    {0x20, "NoCaller (clear)"}, {0x30, "Node Offline"},     {0x41, "Available (Chat)"},
    {0x42, "RemoteDropTo DOS"}, {0x43, "SysOp Chat"},       {0x44, "In DOOR"},
    {0x45, "Entering Message"}, {0x46, "Viewing File"},     {0x47, "Group Chat"},
    {0x48, "Handling Mail"},    {0x4C, "Pending LogOff"},   {0x4D, "Rcvd Brdcst Msg"},
    {0x4E, "Running Event"},    {0x4F, "User Login"},       {0x50, "Paging SysOp"},
    {0x52, "DOS Recycle Pend"}, {0x53, "Answering Script"}, {0x54, "File Transfer"},
    {0x55, "No Chat"},          {0x57, "Wait/Drop to DOS"}, {0x58, "Drop to DOS NOW!"},
};
static_assert(sizeof NAMED_FLAGS / sizeof NAMED_FLAGS[0] == 21);

// Texts for every byte value, built by the compiler from one rule: code 0
// is empty, a named code has its name, every other code n reads
// "Unknown Flag n". Codes 128 to 255 follow the same rule although the
// visible table stops at 127.
struct AllFlagTexts {
  char text[256][STATUS_TEXT_SLOT];
};

consteval AllFlagTexts MakeFlagTexts() {
  AllFlagTexts t{};
  for (int code = 1; code < 256; ++code) {
    const char* name = nullptr;
    for (const NamedFlag& f : NAMED_FLAGS)
      if (f.code == code) name = f.text;
    char* out = t.text[code];
    int len = 0;
    if (name) {
      while (name[len] != '\0') {
        out[len] = name[len];
        ++len;
      }
    } else {
      for (const char* p = "Unknown Flag "; *p; ++p) out[len++] = *p;
      char digits[DECIMAL_DIGITS_MAX];
      int nd = FormatDecimal(unsigned(code), digits);
      for (int i = 0; i < nd; ++i) out[len++] = digits[i];
    }
    if (len >= STATUS_TEXT_SLOT) throw "status text longer than its slot";
  }
  return t;
}

constexpr AllFlagTexts ALL_FLAG_TEXTS = MakeFlagTexts();

}  // namespace

// The public 128-slot table is spelled out element by element from the
// generated one, so it is constant data with no start-up code.
#define KX_C(r, i) ALL_FLAG_TEXTS.text[r][i]
#define KX_ROW(r)                                                                                  \
  {KX_C(r, 0),  KX_C(r, 1),  KX_C(r, 2),  KX_C(r, 3),  KX_C(r, 4),  KX_C(r, 5),                  \
   KX_C(r, 6),  KX_C(r, 7),  KX_C(r, 8),  KX_C(r, 9),  KX_C(r, 10), KX_C(r, 11),                 \
   KX_C(r, 12), KX_C(r, 13), KX_C(r, 14), KX_C(r, 15), KX_C(r, 16)}
#define KX_ROW4(r) KX_ROW(r), KX_ROW(r + 1), KX_ROW(r + 2), KX_ROW(r + 3)
#define KX_ROW16(r) KX_ROW4(r), KX_ROW4(r + 4), KX_ROW4(r + 8), KX_ROW4(r + 12)
#define KX_ROW64(r) KX_ROW16(r), KX_ROW16(r + 16), KX_ROW16(r + 32), KX_ROW16(r + 48)

static_assert(STATUS_TEXT_SLOT == 17, "KX_ROW spells out 17 bytes per slot");
constinit const char StatusFlagTexts[128][STATUS_TEXT_SLOT] = {KX_ROW64(0), KX_ROW64(64)};

#undef KX_ROW64
#undef KX_ROW16
#undef KX_ROW4
#undef KX_ROW
#undef KX_C

const char* StatusFlagText(uint8_t code) {
  return code < 128 ? StatusFlagTexts[code] : ALL_FLAG_TEXTS.text[code];
}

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
