// The header read at start-up and the round-robin poll of one record per
// timer tick.
#include "core/poller.h"

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "core/deadline.h"
#include "core/decimal.h"
#include "core/errors.h"
#include "core/mayblock.h"
#include "core/record_lock.h"

int32_t nextNode = 1;
bool usernetReplaced = false;
NodeRecord polledRecord;
int headerAccessWaitMs = 10000;

namespace {

constexpr int HEADER_READ_TRIES = 1000;

const char* const MSG_HEADER_READ = "Read error\rERROR Line 625";
const char* const MSG_HEADER_VERSION = "Invalid version, or corupted\rusernet file";

bool HeaderVersionValid(const NodeFileHeader& header) {
  return header.version >= NODE_VERSION_MIN && header.version <= NODE_VERSION_MAX;
}

// The poller's own record buffer: poll steps run while the node edit dialog
// holds its copy of a record, so the two never share storage.
uint8_t pollRecord[NODE_RECORD_SIZE];

// Set while the poller's own box is up. Timer ticks go on arriving inside
// the box's modal loop; without this each would stack one more box.
bool pollBoxOpen = false;

// The line's constant pieces, one table of fixed slots.
constexpr int POLL_TEXT_SLOT = 20;
enum { TXT_COLON, TXT_COMMA, TXT_NO_OPERATION, TXT_NO_MESSAGE };
constexpr char POLL_TEXTS[4][POLL_TEXT_SLOT] = {": ", ", ", "No Operation Logged", "No Message"};

// Appends into the line without ever passing its last slot. With a node
// number of at most five digits the longest line exactly fits, so nothing
// is ever dropped; the bound only guards against a caller's wild number.
struct LineBuf {
  char* out;
  int len;
};

inline void Append(LineBuf& b, const char* text, size_t n) {
  size_t room = size_t(POLL_LINE_MAX - b.len);
  if (n > room) n = room;
  std::memcpy(b.out + b.len, text, n);
  b.len += int(n);
}

inline void AppendText(LineBuf& b, const char* text) { Append(b, text, std::strlen(text)); }

inline void AppendNumber(LineBuf& b, unsigned v) {
  char digits[DECIMAL_DIGITS_MAX];
  Append(b, digits, size_t(FormatDecimal(v, digits)));
}

inline void AppendField(LineBuf& b, const char* field, size_t width, const char* ifEmpty) {
  size_t n = FieldTextLength(field, width);
  if (n == 0 && ifEmpty) {
    AppendText(b, ifEmpty);
  } else {
    Append(b, field, n);
  }
}

// Locks are advisory here, so nothing refuses a read while the host
// rewrites a record, and a read that overlaps the host's write returns a mix
// of old and new bytes. Merely asking whether a write lock is held leaves a
// gap between the question and the read (a loaded machine shows torn lines
// through it), so the step holds a shared lock on the record's bytes for the
// one pread instead. The request never waits: a record the host holds is
// left for a later pass, as a refused read would be. A request the system
// cannot serve at all (no lock support on that file system) reads unlocked
// rather than never showing the node. The buffer is the caller's: the
// poller's own, or a front end's.
// On a file server the lock, the read and the release go to the helper
// thread as one job (see core/mayblock.h).
ViewRead ReadRecordBytes(int node, uint8_t bytes[NODE_RECORD_SIZE]) {
  return MayBlock([&] {
    uint32_t offset = NodeRecordOffset(node);
    RecordLockResult lock = RequestRecordLock(usernetHandle, F_RDLCK, offset);
    if (lock == RECORD_LOCK_BUSY) return ViewRead::Busy;
    ssize_t got = MayBlock([&] { return pread(usernetHandle, bytes, NODE_RECORD_SIZE, off_t(offset)); });
    if (lock == RECORD_LOCK_GRANTED) ReleaseRecordLock(usernetHandle, offset);
    return got == NODE_RECORD_SIZE ? ViewRead::Read : ViewRead::Short;
  });
}

}  // namespace

// The wait for read access is bounded (headerAccessWaitMs, ten seconds):
// the file was opened by the same path a moment before, so a test that
// still fails after that long means the path is gone for good. The first
// tries follow one another at once; after them the loop pauses a
// millisecond per try rather than spin a core for ten seconds.
void ReadNodeFileHeader() {
  if (lseek(usernetHandle, 0, SEEK_SET) < 0) {
    ReportError("Seek error\rERROR Line 608");
    FatalStop();
  }

  const int64_t start = MonotonicNs();
  BusyWait busy;  // shown once the wait goes past its quick tries
  for (int tries = 0; !TestUsernetAccess(UsernetAccess::Read); ++tries) {
    if (WaitedAtLeast(start, headerAccessWaitMs)) {
      busy.End();
      ReportError("Usernet file not readable.\rERROR Line 620");
      FatalStop();
    }
    if (tries >= USERNET_ACCESS_TRIES) {
      busy.Begin();
      usleep(1000);
    }
  }
  busy.End();

  uint8_t bytes[NODE_HEADER_SIZE];
  ssize_t got = -1;
  for (int i = 0; i < HEADER_READ_TRIES && got != NODE_HEADER_SIZE; ++i)
    got = MayBlock([&] { return pread(usernetHandle, bytes, NODE_HEADER_SIZE, 0); });
  if (got != NODE_HEADER_SIZE) {
    ReportError(MSG_HEADER_READ);
    FatalStop();
  }

  NodeFileHeader header;
  DecodeNodeFileHeader(bytes, &header);
  if (!HeaderVersionValid(header)) {
    ReportError(MSG_HEADER_VERSION);
    FatalStop();
  }
  nodeFileHeader = header;
}

const char* ReadNodeFileHeaderOnce(int fd, NodeFileHeader* header) {
  uint8_t bytes[NODE_HEADER_SIZE];
  if (pread(fd, bytes, NODE_HEADER_SIZE, 0) != NODE_HEADER_SIZE) return MSG_HEADER_READ;
  DecodeNodeFileHeader(bytes, header);
  return HeaderVersionValid(*header) ? nullptr : MSG_HEADER_VERSION;
}

bool ReportReadAccessFailure(bool* said) {
  if (*said) return false;
  *said = true;
  ReportError("Read permission failure.\r1ERROR Line 665");
  return true;
}

// One step: the access test, a shared lock held for one pread of 189 bytes.
// A step whose record cannot be read whole (the file is shorter than its
// node count, or the host holds the record locked) produces no line, so
// that node's line keeps what it showed, and still moves on, so one bad
// record cannot stall the others. On a file server the access test and the
// read go to the helper thread as one job, one hand-over per tick (see
// core/mayblock.h).
int PollNextNode(int* lineIndex, char* lineText) {
  *lineIndex = -1;
  const int count = nodeFileHeader.nodeCount;
  const int node = (nextNode < 1 || nextNode > count) ? 1 : nextNode;
  struct Step {
    bool readable;
    ViewRead read;
  };
  const Step step = MayBlock([&] {
    Step s{UsernetAccessWithTries(UsernetAccess::Read), ViewRead::Short};
    if (s.readable && count > 0) s.read = ReadRecordBytes(node, pollRecord);
    return s;
  });
  if (!step.readable) {
    if (ReportReadAccessFailure(&pollBoxOpen)) pollBoxOpen = false;
    return 1;
  }
  usernetReplaced = UsernetReplacedAtAccessTest();

  if (count == 0) return 0;
  nextNode = node + 1;
  if (step.read != ViewRead::Read) return 0;

  DecodeNodeRecord(pollRecord, &polledRecord);
  BuildNodeLine(node, polledRecord, lineText);
  *lineIndex = node - 1;
  return 0;
}

ViewRead ReadRecordForView(int n, NodeRecord* record) {
  uint8_t bytes[NODE_RECORD_SIZE];
  ViewRead result = ReadRecordBytes(n, bytes);
  if (result == ViewRead::Read) DecodeNodeRecord(bytes, record);
  return result;
}

// The one place that defines the line format.
int BuildNodeLine(int n, const NodeRecord& record, char* out) {
  LineBuf b{out, 0};
  AppendText(b, "Node ");
  AppendNumber(b, n < 0 ? 0u - unsigned(n) : unsigned(n));
  AppendText(b, POLL_TEXTS[TXT_COLON]);
  AppendText(b, StatusFlagText(record.statusFlag));
  AppendText(b, POLL_TEXTS[TXT_COMMA]);
  AppendField(b, record.name, REC_NAME_LEN, nullptr);
  AppendText(b, POLL_TEXTS[TXT_COMMA]);
  AppendField(b, record.city, REC_CITY_LEN, nullptr);
  AppendText(b, POLL_TEXTS[TXT_COMMA]);
  AppendField(b, record.operation, REC_OPERATION_LEN, POLL_TEXTS[TXT_NO_OPERATION]);
  AppendText(b, POLL_TEXTS[TXT_COMMA]);
  AppendField(b, record.message, REC_MESSAGE_LEN, POLL_TEXTS[TXT_NO_MESSAGE]);
  out[b.len] = '\0';
  return b.len;
}
