// The simulated board: one state per node, played on the usernet file the
// way a multi-node host does it, one locked record write at a time.
#include "tools/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "core/poller.h"
#include "core/record_lock.h"
#include "tools/host_texts.h"

char hostErrorText[512];
int hostStepWrites[64];
int hostStepWriteCount;
long hostLockSkips;
int hostHoldLockMs;
int64_t hostClockMs;
unsigned hostOnlyNode;
volatile sig_atomic_t hostStopRequested;

static int LocalTimeOfDay() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

static void PrintReport(const char* line) {
  fputs(line, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

int (*hostTimeOfDay)() = LocalTimeOfDay;
void (*hostReport)(const char* line) = PrintReport;

// ---- Module state ---------------------------------------------------------

static int hostFd = -1;
static unsigned hostNodeCount;
static std::vector<HostNode> hostNodes;  // node n at index n - 1
// Nodes that reacted to the operator in this step make no move of their
// own in it: the operator's change is on screen for at least one step.
static std::vector<uint8_t> reactedThisStep;
// Nodes whose record is still locked after the simulator's write, oldest
// first.
static std::vector<int> heldNodes;
static uint64_t rngState = 0x9E3779B97F4A7C15ull;

// What one locked update of a record is for.
enum HostAction { ACT_REACT_ONLY, ACT_ADVANCE, ACT_BROADCAST };
enum UpdateResult { UPD_WROTE, UPD_NOCHANGE, UPD_BUSY, UPD_HELD, UPD_ERROR };

// Records why an operation failed; returns 1 so callers can pass it on.
[[gnu::format(printf, 1, 2)]] static int Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(hostErrorText, sizeof hostErrorText, format, args);
  va_end(args);
  return 1;
}

// ---- Random stream --------------------------------------------------------

// splitmix64: small, fast and the same on every platform, which the
// standard distributions are not, so a seed replays the same board anywhere.
static uint64_t NextRandom() {
  uint64_t z = (rngState += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A number from 0 to n - 1.
static uint32_t Rand(uint32_t n) { return uint32_t(((NextRandom() >> 32) * uint64_t(n)) >> 32); }

void HostSeed(uint64_t seed) { rngState = seed; }

// ---- Record fields --------------------------------------------------------

// The simulator's texts replace the whole field: the text, then zeros.
static void SetText(char* field, size_t width, const char* text) {
  size_t len = strlen(text);
  if (len > width - 1) len = width - 1;
  memset(field, 0, width);
  memcpy(field, text, len);
}

static void SetIdle(NodeRecord* rec) {
  rec->statusFlag = FLAG_NO_CALLER;
  rec->mailWaiting = 0;
  SetText(rec->name, REC_NAME_LEN, "");
  SetText(rec->city, REC_CITY_LEN, "");
  SetText(rec->operation, REC_OPERATION_LEN, HOST_OP_IDLE);
}

static void SetOffline(NodeRecord* rec) {
  rec->statusFlag = FLAG_NODE_OFFLINE;
  rec->mailWaiting = 0;
  SetText(rec->name, REC_NAME_LEN, "");
  SetText(rec->city, REC_CITY_LEN, "");
  SetText(rec->operation, REC_OPERATION_LEN, "");
}

static void SetActivity(HostNode* node, NodeRecord* rec) {
  // A caller moves on to something else, never to what it is doing now.
  const HostActivity* act = &HOST_ACTIVITIES[Rand(uint32_t(HOST_ACTIVITY_COUNT))];
  if (strncmp(act->operation, rec->operation, REC_OPERATION_LEN) == 0)
    act = &HOST_ACTIVITIES[(size_t(act - HOST_ACTIVITIES) + 1) % HOST_ACTIVITY_COUNT];
  // A node the sysop asked to drop keeps showing "W" while its caller finishes.
  rec->statusFlag = node->dropPending ? FLAG_WAIT_DROP_TO_DOS : act->flag;
  SetText(rec->operation, REC_OPERATION_LEN, act->operation);
  if (act->flag == FLAG_HANDLING_MAIL)
    rec->mailWaiting = 0;
  else if (rec->mailWaiting == 0 && Rand(100) < 5)
    rec->mailWaiting = 1;
}

// True when a caller of that name is on another node of the board now.
static bool NameInUse(const char* name) {
  for (const HostNode& other : hostNodes) {
    if (other.phase != HOST_ONLINE && other.phase != HOST_LOGOFF) continue;
    if (strncmp(reinterpret_cast<const char*>(other.lastWritten + REC_NAME), name, REC_NAME_LEN) == 0)
      return true;
  }
  return false;
}

static void SetLogon(HostNode* node, NodeRecord* rec) {
  bool newUser = Rand(100) < 15;
  rec->statusFlag = newUser ? FLAG_ANSWERING_SCRIPT : FLAG_USER_LOGIN;
  rec->mailWaiting = Rand(100) < 30 ? 1 : 0;
  size_t pick = Rand(uint32_t(HOST_NAME_COUNT));
  for (size_t i = 0; i < HOST_NAME_COUNT && NameInUse(HOST_NAMES[pick]); ++i) pick = (pick + 1) % HOST_NAME_COUNT;
  SetText(rec->name, REC_NAME_LEN, HOST_NAMES[pick]);
  SetText(rec->city, REC_CITY_LEN, HOST_CITIES[Rand(uint32_t(HOST_CITY_COUNT))]);
  SetText(rec->operation, REC_OPERATION_LEN, newUser ? HOST_OP_NEWUSER : HOST_OP_LOGON);
  node->phase = HOST_ONLINE;
  node->activitiesLeft = uint8_t(3 + Rand(7));
}

// The node's next move in its own life. Returns false when it has none (a
// node held offline by the operator never moves by itself).
static bool Advance(HostNode* node, NodeRecord* rec, const char** why) {
  switch (node->phase) {
    case HOST_IDLE: {
      uint32_t r = Rand(100);
      if (r < 82) {
        SetLogon(node, rec);
        *why = "caller logs on";
      } else if (r < 94) {
        rec->statusFlag = FLAG_RUNNING_EVENT;
        SetText(rec->operation, REC_OPERATION_LEN, HOST_OP_EVENT);
        node->phase = HOST_EVENT;
        *why = "event";
      } else {
        SetOffline(rec);
        node->phase = HOST_OFFLINE;
        *why = "node goes down";
      }
      return true;
    }
    case HOST_ONLINE:
      if (node->activitiesLeft > 0) {
        --node->activitiesLeft;
        SetActivity(node, rec);
        *why = nullptr;
      } else {
        rec->statusFlag = FLAG_PENDING_LOGOFF;
        SetText(rec->operation, REC_OPERATION_LEN, HOST_OP_LOGOFF);
        node->phase = HOST_LOGOFF;
        *why = "caller logs off";
      }
      return true;
    case HOST_LOGOFF:
      if (node->dropPending) {
        SetOffline(rec);
        node->phase = HOST_OFFLINE;
        node->dropPending = false;
        *why = "caller gone, dropped to DOS as the sysop asked";
      } else {
        SetIdle(rec);
        // The caller has seen the node's message.
        SetText(rec->message, REC_MESSAGE_LEN, "");
        node->phase = HOST_IDLE;
        *why = "waiting for the next caller";
      }
      return true;
    case HOST_EVENT:
    case HOST_OFFLINE:
      *why = node->phase == HOST_EVENT ? "event done" : "node back up";
      SetIdle(rec);
      node->phase = HOST_IDLE;
      return true;
    default:
      return false;
  }
}

// The flag in the record differs from the one the simulator wrote: the
// operator set it. The node reacts as a host does; every other field the
// operator wrote is adopted as it stands. Returns true when the reaction
// itself must be written.
static bool ReactToOperator(HostNode* node, const NodeRecord& before, NodeRecord* rec,
                            const char** why) {
  if (rec->statusFlag == before.statusFlag) {
    *why = "edited by the operator, fields kept";
    return false;
  }
  bool callerOn = node->phase == HOST_ONLINE || node->phase == HOST_LOGOFF;
  switch (rec->statusFlag) {
    case FLAG_DROP_TO_DOS_NOW:
      SetOffline(rec);
      node->phase = HOST_OFFLINE;
      node->dropPending = false;
      *why = "operator: Drop to DOS NOW! - node offline";
      return true;
    case FLAG_WAIT_DROP_TO_DOS:
      if (callerOn) {
        node->dropPending = true;
        *why = "operator: Wait/Drop to DOS - offline after the caller leaves";
        return false;
      }
      SetOffline(rec);
      node->phase = HOST_OFFLINE;
      node->dropPending = false;
      *why = "operator: Wait/Drop to DOS - no caller, node offline";
      return true;
    case FLAG_NO_CALLER:
      SetIdle(rec);
      node->phase = HOST_IDLE;
      node->dropPending = false;
      *why = "operator: reset - node idle";
      return true;
    case FLAG_NODE_OFFLINE:
      node->phase = HOST_HELD_OFFLINE;
      node->dropPending = false;
      *why = "operator: node offline until set back";
      return false;
    default:
      // Any other flag: the node carries on from where it is; a node that
      // was down comes back up under it.
      if (node->phase == HOST_OFFLINE || node->phase == HOST_HELD_OFFLINE) node->phase = HOST_IDLE;
      *why = "flag set by the operator";
      return false;
  }
}

// ---- Locked record I/O ----------------------------------------------------

// The monitor's own lock request: the same kind of lock, so the two exclude
// each other, bound to this descriptor.
static void UnlockRecord(uint32_t offset) { ReleaseRecordLock(hostFd, offset); }

// A line of the log with the time of day in front.
static void ReportAt(const char* text) {
  int t = hostTimeOfDay();
  char out[64];
  snprintf(out, sizeof out, "%02d:%02d:%02d ", t / 3600, t / 60 % 60, t % 60);
  hostReport((out + std::string(text)).c_str());
}

// The node's line holds the record's texts in the host's code page; the log
// is UTF-8, so that grep, less and an editor read it as text.
static void ReportChange(int n, const NodeRecord& rec, const char* why, const char* note) {
  if (hostReport == nullptr) return;
  char line[POLL_LINE_MAX + 1];
  int len = BuildNodeLine(n, rec, line);
  char utf8[3 * POLL_LINE_MAX + 1];
  Cp437ToUtf8(line, size_t(len), utf8, sizeof utf8);
  std::string text = utf8;
  if (why) text = text + "  [" + why + "]";
  if (note) text += note;
  ReportAt(text.c_str());
}

static const char* broadcastText;

// One read-change-write of node n's record, the lock held from before the
// read to after the write so no other writer's change is lost in between.
static int UpdateNode(int n, HostAction action) {
  HostNode* node = &hostNodes[size_t(n - 1)];
  // Its record is locked by the simulator itself: the node is in the middle
  // of an update and makes no other until that lock is let go.
  if (node->held) return UPD_HELD;
  uint32_t offset = RecordOffsetFor(hostNodeCount, n);
  RecordLockResult lock = RequestRecordLock(hostFd, F_WRLCK, offset);
  if (lock == RECORD_LOCK_FAILED) {
    Fail("cannot lock node %d's record: %s", n, strerror(errno));
    return UPD_ERROR;
  }
  if (lock == RECORD_LOCK_BUSY) {
    ++hostLockSkips;
    if (hostReport) {
      char out[96];
      snprintf(out, sizeof out, "node %d: record locked by another process, left alone", n);
      hostReport(out);
    }
    return UPD_BUSY;
  }
  uint8_t bytes[NODE_RECORD_SIZE];
  ssize_t got = pread(hostFd, bytes, NODE_RECORD_SIZE, off_t(offset));
  if (got != NODE_RECORD_SIZE) {
    int err = errno;
    UnlockRecord(offset);
    Fail("cannot read node %d's record: %s", n, got < 0 ? strerror(err) : "the file ends inside it");
    return UPD_ERROR;
  }
  NodeRecord rec, before;
  DecodeNodeRecord(bytes, &rec);
  DecodeNodeRecord(node->lastWritten, &before);
  const char* why = nullptr;
  bool write;
  if (memcmp(bytes, node->lastWritten, NODE_RECORD_SIZE) != 0) {
    write = ReactToOperator(node, before, &rec, &why);
    if (!write) {
      memcpy(node->lastWritten, bytes, NODE_RECORD_SIZE);
      ReportChange(n, rec, why, nullptr);
    }
  } else if (action == ACT_ADVANCE) {
    write = Advance(node, &rec, &why);
  } else if (action == ACT_BROADCAST) {
    SetText(rec.message, REC_MESSAGE_LEN, broadcastText);
    if (!node->dropPending) rec.statusFlag = FLAG_RECEIVED_BROADCAST;
    why = "broadcast";
    write = true;
  } else {
    write = false;
  }
  if (!write) {
    UnlockRecord(offset);
    return UPD_NOCHANGE;
  }
  rec.lastUpdate = hostTimeOfDay();
  EncodeNodeRecord(rec, bytes);
  ssize_t put = pwrite(hostFd, bytes, NODE_RECORD_SIZE, off_t(offset));
  if (put != NODE_RECORD_SIZE) {
    int err = errno;
    UnlockRecord(offset);
    Fail("cannot write node %d's record: %s", n, put < 0 ? strerror(err) : "short write");
    return UPD_ERROR;
  }
  memcpy(node->lastWritten, bytes, NODE_RECORD_SIZE);
  if (hostStepWriteCount < int(sizeof hostStepWrites / sizeof hostStepWrites[0]))
    hostStepWrites[hostStepWriteCount++] = n;
  if (hostHoldLockMs <= 0) {
    ReportChange(n, rec, why, nullptr);
    UnlockRecord(offset);
    return UPD_WROTE;
  }
  char note[64];
  snprintf(note, sizeof note, "  (record kept locked for %d ms)", hostHoldLockMs);
  ReportChange(n, rec, why, note);
  node->held = true;
  node->releaseAtMs = hostClockMs + hostHoldLockMs;
  heldNodes.push_back(n);
  return UPD_WROTE;
}

int HostReleaseDueLocks(int64_t nowMs) {
  int released = 0;
  for (size_t i = 0; i < heldNodes.size();) {
    HostNode* node = &hostNodes[size_t(heldNodes[i] - 1)];
    if (node->releaseAtMs > nowMs) {
      ++i;
      continue;
    }
    UnlockRecord(RecordOffsetFor(hostNodeCount, heldNodes[i]));
    node->held = false;
    if (hostReport) {
      char text[64];
      snprintf(text, sizeof text, "node %d: lock released, the record is free", heldNodes[i]);
      ReportAt(text);
    }
    heldNodes.erase(heldNodes.begin() + long(i));
    ++released;
  }
  return released;
}

int64_t HostNextLockRelease() {
  int64_t next = -1;
  for (int n : heldNodes) {
    int64_t at = hostNodes[size_t(n - 1)].releaseAtMs;
    if (next < 0 || at < next) next = at;
  }
  return next;
}

int HostHeldLockCount() { return int(heldNodes.size()); }

// ---- The file -------------------------------------------------------------

// The phase a node's record implies, for a file the simulator did not write.
static void TakeOverNode(HostNode* node, const uint8_t bytes[NODE_RECORD_SIZE]) {
  memcpy(node->lastWritten, bytes, NODE_RECORD_SIZE);
  node->dropPending = false;
  node->activitiesLeft = uint8_t(1 + Rand(4));
  switch (bytes[REC_STATUSFLAG]) {
    case 0:
    case FLAG_NO_CALLER: node->phase = HOST_IDLE; break;
    case FLAG_NODE_OFFLINE:
    case FLAG_DROP_TO_DOS_NOW: node->phase = HOST_OFFLINE; break;
    case FLAG_PENDING_LOGOFF: node->phase = HOST_LOGOFF; break;
    case FLAG_RUNNING_EVENT: node->phase = HOST_EVENT; break;
    case FLAG_WAIT_DROP_TO_DOS: node->phase = HOST_ONLINE; node->dropPending = true; break;
    default: node->phase = HOST_ONLINE; break;
  }
}

int HostOpenFile(const char* path) {
  HostCloseFile();
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail("cannot open %s for reading and writing: %s", path, strerror(errno));
  struct stat st;
  uint8_t head[NODE_HEADER_SIZE];
  NodeFileHeader header;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail("%s is not a regular file", path);
  }
  if (pread(fd, head, NODE_HEADER_SIZE, 0) != NODE_HEADER_SIZE) {
    close(fd);
    return Fail("%s is not a valid usernet file: it is shorter than the %d-byte header", path,
                     NODE_HEADER_SIZE);
  }
  DecodeNodeFileHeader(head, &header);
  if (header.version < NODE_VERSION_MIN || header.version > NODE_VERSION_MAX) {
    close(fd);
    return Fail("%s is not a valid usernet file: version %u (a usernet file has %u to %u)", path,
                     unsigned(header.version), NODE_VERSION_MIN, NODE_VERSION_MAX);
  }
  if (header.nodeCount == 0) {
    close(fd);
    return Fail("%s has no nodes (node count 0): nothing to play", path);
  }
  uint32_t area = recordAreaOffset(header.nodeCount);
  off_t need = off_t(area) + off_t(NODE_RECORD_SIZE) * header.nodeCount;
  if (st.st_size < need) {
    close(fd);
    return Fail("%s is not a valid usernet file: its header names %u nodes (%lld bytes) but "
                     "it holds %lld bytes",
                     path, unsigned(header.nodeCount), (long long)need, (long long)st.st_size);
  }
  std::vector<uint8_t> records(size_t(NODE_RECORD_SIZE) * header.nodeCount);
  if (pread(fd, records.data(), records.size(), off_t(area)) != ssize_t(records.size())) {
    close(fd);
    return Fail("cannot read the records of %s: %s", path, strerror(errno));
  }
  hostFd = fd;
  hostNodeCount = header.nodeCount;
  hostNodes.assign(hostNodeCount, HostNode{});
  for (unsigned i = 0; i < hostNodeCount; ++i)
    TakeOverNode(&hostNodes[i], &records[size_t(i) * NODE_RECORD_SIZE]);
  return 0;
}

// Closing the descriptor lets go of every record still held.
void HostCloseFile() {
  heldNodes.clear();
  if (hostFd >= 0) close(hostFd);
  hostFd = -1;
  hostNodeCount = 0;
  hostNodes.clear();
}

unsigned HostNodeCount() { return hostNodeCount; }

const HostNode* HostNodeState(int n) {
  if (n < 1 || unsigned(n) > hostNodeCount) return nullptr;
  return &hostNodes[size_t(n - 1)];
}

// A board in mid-evening: most nodes busy, some waiting, a few down.
static void InitialRecord(HostNode* node, NodeRecord* rec) {
  memset(rec, 0, sizeof *rec);
  uint32_t r = Rand(100);
  if (r < 10) {
    SetOffline(rec);
    node->phase = HOST_OFFLINE;
  } else if (r < 40) {
    SetIdle(rec);
    node->phase = HOST_IDLE;
  } else {
    SetLogon(node, rec);
    SetActivity(node, rec);
  }
  rec->lastUpdate = hostTimeOfDay();
}

int HostCreateFile(const char* path, unsigned nodes, unsigned version) {
  // Replace the file that `path` names (following a link to it), not the link.
  char target[PATH_MAX];
  if (realpath(path, target) == nullptr) {
    if (errno != ENOENT) return Fail("cannot resolve %s: %s", path, strerror(errno));
    snprintf(target, sizeof target, "%s", path);
  } else {
    struct stat st;
    if (stat(target, &st) == 0 && !S_ISREG(st.st_mode))
      return Fail("%s exists and is not a regular file", path);
  }
  NodeFileHeader header{uint16_t(version), uint16_t(nodes), {0, 0}};
  uint32_t area = recordAreaOffset(nodes);
  std::vector<uint8_t> image(area + size_t(NODE_RECORD_SIZE) * nodes, 0);
  EncodeNodeFileHeader(header, image.data());
  // The board being built stands in hostNodes, so no caller is on two nodes.
  HostCloseFile();
  hostNodes.assign(nodes, HostNode{});
  for (unsigned n = 1; n <= nodes; ++n) {
    NodeRecord rec;
    InitialRecord(&hostNodes[n - 1], &rec);
    EncodeNodeRecord(rec, &image[RecordOffsetFor(nodes, int(n))]);
    memcpy(hostNodes[n - 1].lastWritten, &image[RecordOffsetFor(nodes, int(n))], NODE_RECORD_SIZE);
  }
  hostNodes.clear();

  char temp[PATH_MAX + 16];
  snprintf(temp, sizeof temp, "%s.XXXXXX", target);
  int fd = mkstemp(temp);
  if (fd < 0) return Fail("cannot create a file beside %s: %s", path, strerror(errno));
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  size_t done = 0;
  while (done < image.size()) {
    ssize_t put = write(fd, image.data() + done, image.size() - done);
    if (put <= 0) {
      int err = errno;
      close(fd);
      unlink(temp);
      return Fail("cannot write %s: %s", temp, put < 0 ? strerror(err) : "disk full");
    }
    done += size_t(put);
  }
  if (close(fd) != 0 || rename(temp, target) != 0) {
    int err = errno;
    unlink(temp);
    return Fail("cannot create %s: %s", path, strerror(err));
  }
  return 0;
}

// ---- The step -------------------------------------------------------------

// Finds records changed behind the simulator's back with one unlocked read
// of the record area; each is then re-read under its lock before it counts.
static int ReactToEdits() {
  static std::vector<uint8_t> area;
  area.resize(size_t(NODE_RECORD_SIZE) * hostNodeCount);
  uint32_t start = recordAreaOffset(hostNodeCount);
  ssize_t got = pread(hostFd, area.data(), area.size(), off_t(start));
  if (got != ssize_t(area.size()))
    return Fail("cannot read the record area: %s", got < 0 ? strerror(errno) : "the file was cut short");
  for (unsigned i = 0; i < hostNodeCount && !hostStopRequested; ++i) {
    if (hostNodes[i].held ||
        memcmp(&area[size_t(i) * NODE_RECORD_SIZE], hostNodes[i].lastWritten, NODE_RECORD_SIZE) == 0)
      continue;
    if (UpdateNode(int(i + 1), ACT_REACT_ONLY) == UPD_ERROR) return 1;
    reactedThisStep[i] = 1;
  }
  return 0;
}

// Idle nodes wait a while for a caller and downed nodes stay down a while,
// so a pick of such a node often passes to another.
static bool WantsMove(const HostNode& node) {
  switch (node.phase) {
    case HOST_HELD_OFFLINE: return false;
    case HOST_OFFLINE: return Rand(100) < 25;
    case HOST_IDLE: return Rand(100) < 60;
    default: return true;
  }
}

int HostStep() {
  hostStepWriteCount = 0;
  if (hostFd < 0 || hostNodeCount == 0) return Fail("no usernet file is open");
  if (hostOnlyNode > hostNodeCount) return Fail("node %u is not on this board of %u nodes", hostOnlyNode, hostNodeCount);
  HostReleaseDueLocks(hostClockMs);
  reactedThisStep.assign(hostNodeCount, 0);
  if (ReactToEdits() != 0) return 1;

  for (unsigned tries = 0; tries < 4 * hostNodeCount + 8 && !hostStopRequested; ++tries) {
    int n = hostOnlyNode ? int(hostOnlyNode) : int(1 + Rand(hostNodeCount));
    const HostNode& node = hostNodes[size_t(n - 1)];
    if (reactedThisStep[size_t(n - 1)] || node.held || !WantsMove(node)) continue;
    int r = UpdateNode(n, ACT_ADVANCE);
    if (r == UPD_ERROR) return 1;
    if (r != UPD_NOCHANGE) break;
  }

  if (Rand(100) < 1 && !hostStopRequested) {
    broadcastText = HOST_BROADCASTS[Rand(uint32_t(HOST_BROADCAST_COUNT))];
    for (unsigned i = 0; i < hostNodeCount && !hostStopRequested; ++i) {
      // A message not yet seen is not pushed aside by the next one.
      if (hostNodes[i].phase != HOST_ONLINE || hostNodes[i].held || hostNodes[i].lastWritten[REC_MESSAGE] != 0)
        continue;
      if (hostOnlyNode != 0 && i + 1 != hostOnlyNode) continue;
      if (UpdateNode(int(i + 1), ACT_BROADCAST) == UPD_ERROR) return 1;
    }
  }
  return 0;
}
