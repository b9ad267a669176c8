// The monitor under load. Writer processes rewrite records at a high rate
// under their byte-range locks while the whole program polls at a 1 ms
// timer and an automated operator edits node after node through the real
// node edit dialog. Every record a writer writes is a pure function of its
// writer, counter and node, and every edit's result is known before its OK
// from the record it lands on, so at any moment each record in the file,
// and each line the monitor shows, can be checked to come from one whole
// write. On the nodes the writers play the operator changes only the
// message, the flag and mail waiting, and each writer checks, under its
// lock, that the record it is about to replace still holds everything else
// the board last wrote there: no edit dropped a board's write. A second
// soak puts the host simulator in the writers' place and reads the same
// from its log. KX_SOAK_SECONDS (45 by default) is shared out between the
// two, two thirds and one third.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/poller.h"
#include "dialogs/dialogs.h"
#include "tests/pmtest/pmtest.h"
#include "resources/resources.h"
#include "shell/shell.h"
#include "tests/faults/program_run.h"

using namespace kxrun;

namespace {

constexpr int NODES = 24;
constexpr int WRITERS = 3;
// Nodes the writers never touch: only the operator writes them, so every
// byte of theirs is known at every moment.
bool Quiet(int n) { return n % 4 == 0; }

int SoakSeconds() {
  const char* s = std::getenv("KX_SOAK_SECONDS");
  int v = s ? std::atoi(s) : 0;
  return v > 0 ? v : 45;
}
int WritersSeconds() { return std::max(1, SoakSeconds() * 2 / 3); }
int HostSeconds() { return std::max(1, SoakSeconds() - WritersSeconds()); }

off_t RecordAt(int n) { return off_t(RecordOffsetFor(NODES, n)); }

using Bytes = std::vector<uint8_t>;

// ---- Self-checking records ------------------------------------------------------

uint32_t Mix(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

void PutText(uint8_t* field, int width, const std::string& text, uint32_t& s) {
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = 0;
  for (int i = int(text.size()) + 1; i < width; ++i) field[i] = uint8_t(Mix(s));
}

// Writer w's c-th record, for node n: every byte follows from (w, c, n).
Bytes WriterRecord(int w, uint32_t c, int n) {
  Bytes b(NODE_RECORD_SIZE);
  uint32_t s = uint32_t(w) * 2654435761u ^ (c * 40503u + uint32_t(n) * 977u) ^ 0x9E3779B9u;
  if (s == 0) s = 1;
  b[REC_STATUSFLAG] = FlagButtonTable[c % 21].flag;
  b[REC_MAILWAITING] = uint8_t(c & 1);
  b[REC_UNUSED] = uint8_t(Mix(s));
  b[REC_UNUSED + 1] = uint8_t(Mix(s));
  const std::string id = std::to_string(w) + "C" + std::to_string(c) + "N" + std::to_string(n);
  PutText(&b[REC_NAME], REC_NAME_LEN, "W" + id, s);
  PutText(&b[REC_CITY], REC_CITY_LEN, "CITY" + std::to_string(c % 1000), s);
  PutText(&b[REC_OPERATION], REC_OPERATION_LEN, "OP" + id, s);
  PutText(&b[REC_MESSAGE], REC_MESSAGE_LEN, "M" + id, s);
  int32_t t = int32_t(c % 86400);
  std::memcpy(&b[REC_LASTUPDATE], &t, 4);
  return b;
}

std::string FieldText(const uint8_t* field, int width) {
  return std::string(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), size_t(width)));
}

// ---- Writers ---------------------------------------------------------------------

struct Shared {
  std::atomic<int> stop;
  std::atomic<long> writes[WRITERS];
  std::atomic<long> longHolds;
  // The board's last write of each node, as writer << 32 | counter, set
  // under that node's lock; the initial records are writer 0's, counter n.
  std::atomic<uint64_t> lastBoard[NODES + 1];
  std::atomic<long> boardChecks, editsSeen, lost;
  std::atomic<int> lostNoted;
  char firstLost[160];
};

// What a writer finds under its lock in a record it last wrote as `board`:
// every byte the operator does not touch on a writers' node (the carried
// bytes, name, city, operation) must be the board's, the message the
// board's or an edit's ("Msg <e>"). False when an edit dropped the board's
// write; *edited tells whether an edit lies on it.
bool KeepsTheBoardsWrite(const Bytes& found, const Bytes& board, bool* edited) {
  *edited = false;
  if (std::memcmp(&found[REC_UNUSED], &board[REC_UNUSED], REC_MESSAGE - REC_UNUSED) != 0) return false;
  if (std::memcmp(&found[REC_MESSAGE], &board[REC_MESSAGE], REC_MESSAGE_LEN) == 0) return true;
  *edited = std::strncmp(reinterpret_cast<const char*>(&found[REC_MESSAGE]), "Msg ", 4) == 0;
  return *edited;
}

[[noreturn]] void WriterMain(const std::string& path, int w, Shared* shared) {
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) _exit(2);
  std::vector<int> active;
  for (int n = 1; n <= NODES; ++n)
    if (!Quiet(n)) active.push_back(n);
  uint32_t rnd = 12345u + uint32_t(w) * 777u;
  for (uint32_t c = 1; !shared->stop.load(); ++c) {
    int n = active[Mix(rnd) % active.size()];
    Bytes rec = WriterRecord(w + 1, c, n);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = RecordAt(n);
    fl.l_len = NODE_RECORD_SIZE;
    if (fcntl(fd, F_SETLKW, &fl) != 0) continue;
    const uint64_t last = shared->lastBoard[n].load();
    const Bytes board = WriterRecord(int(last >> 32), uint32_t(last), n);
    Bytes found(NODE_RECORD_SIZE);
    bool edited = false;
    if (pread(fd, found.data(), found.size(), fl.l_start) != NODE_RECORD_SIZE) _exit(3);
    shared->boardChecks.fetch_add(1);
    if (!KeepsTheBoardsWrite(found, board, &edited)) {
      shared->lost.fetch_add(1);
      if (shared->lostNoted.exchange(1) == 0)
        std::snprintf(shared->firstLost, sizeof shared->firstLost, "node %d holds %s where the board last wrote %s", n,
                      FieldText(&found[REC_NAME], REC_NAME_LEN).c_str(), FieldText(&board[REC_NAME], REC_NAME_LEN).c_str());
    }
    if (edited) shared->editsSeen.fetch_add(1);
    // Written in two halves with a pause between them: a reader that does
    // not honour the lock sees a torn record far more often than with one
    // write call.
    if (pwrite(fd, rec.data(), 100, fl.l_start) != 100) _exit(3);
    if (c % 5 == 0) usleep(50);
    if (pwrite(fd, rec.data() + 100, NODE_RECORD_SIZE - 100, fl.l_start + 100) != NODE_RECORD_SIZE - 100) _exit(3);
    shared->lastBoard[n].store(uint64_t(w + 1) << 32 | c);
    // Now and then the host keeps a record locked for a while.
    if (c % 499 == 0) {
      usleep(40000);
      shared->longHolds.fetch_add(1);
    }
    fl.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &fl);
    shared->writes[w].fetch_add(1);
    usleep(250);
  }
  _exit(0);
}

// ---- Inside the monitor: what an edit leaves, and the checks ---------------------------

// An edit of a quiet node changes every field, and its whole result is
// known (`expected`, lastUpdate aside). One of a writers' node changes the
// message, the flag and mail waiting, and lands on whatever record the
// board left there at OK.
struct Edit {
  int node;
  Bytes expected;
  uint8_t flag, mail;
  std::string message;
};
std::map<int, Edit> edits;  // by edit number
Bytes quietContent[NODES + 1];
Bytes fixedArea;  // header and bit areas

struct Stats {
  long polls = 0, linesChecked = 0, badLines = 0, edits = 0, samples = 0, recordsChecked = 0, torn = 0,
       quietChanged = 0, neighbourBad = 0, lockBoxes = 0, fixedChanged = 0, raced = 0;
  double maxPollGapMs = 0;
  std::string firstProblem;
} stats;

void Problem(long& counter, const std::string& what) {
  ++counter;
  if (stats.firstProblem.empty()) stats.firstProblem = what;
}

bool SameButTime(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), REC_LASTUPDATE) == 0;
}

// The record a name text stands for at node n, or empty when it stands for
// none: "W<w>C<c>N<n>" a writer's, "E<e>N<n>" an edit's.
Bytes RecordNamed(const std::string& name, int n) {
  int w = 0, node = 0, used = 0;
  unsigned c = 0;
  if (std::sscanf(name.c_str(), "W%dC%uN%d%n", &w, &c, &node, &used) == 3 && used == int(name.size()) && node == n)
    return WriterRecord(w, c, n);
  int e = 0;
  if (std::sscanf(name.c_str(), "E%dN%d%n", &e, &node, &used) == 2 && used == int(name.size()) && node == n) {
    auto it = edits.find(e);
    if (it != edits.end() && it->second.node == n) return it->second.expected;
  }
  return {};
}

// A writers' node's edit over the board's record it met at OK: the
// operator's message (its text and zero over the board's field), flag and
// mail waiting; every other byte the board's.
Bytes EditedOver(const Bytes& board, const Edit& e) {
  Bytes b = board;
  std::memcpy(&b[REC_MESSAGE], e.message.c_str(), e.message.size() + 1);
  b[REC_STATUSFLAG] = e.flag;
  b[REC_MAILWAITING] = e.mail;
  return b;
}

// The writers' node edit whose message `message` is ("Msg <e>") at node n.
const Edit* EditWithMessage(const std::string& message, int n) {
  int e = 0, used = 0;
  if (std::sscanf(message.c_str(), "Msg %d%n", &e, &used) != 1 || used != int(message.size())) return nullptr;
  auto it = edits.find(e);
  return it != edits.end() && it->second.node == n && it->second.expected.empty() ? &it->second : nullptr;
}

bool TimeOfADay(const Bytes& b) {
  int32_t t;
  std::memcpy(&t, &b[REC_LASTUPDATE], 4);
  return t >= 0 && t < 86400;
}

// One whole write: a writer's record exactly, an edit of a writers' node
// over one (its time of day aside, which is any time of a day), or a quiet
// node's edit.
bool WholeRecord(const Bytes& b, int n) {
  const std::string name = FieldText(&b[REC_NAME], REC_NAME_LEN);
  Bytes named = RecordNamed(name, n);
  if (named.empty()) return false;
  if (name[0] == 'W') {
    if (b == named) return true;
    const Edit* e = EditWithMessage(FieldText(&b[REC_MESSAGE], REC_MESSAGE_LEN), n);
    return e != nullptr && SameButTime(b, EditedOver(named, *e)) && TimeOfADay(b);
  }
  return SameButTime(b, named) && TimeOfADay(b);
}

std::string Line(int n, const Bytes& b) {
  NodeRecord r;
  DecodeNodeRecord(b.data(), &r);
  char line[POLL_LINE_MAX + 1];
  int len = BuildNodeLine(n, r, line);
  return std::string(line, size_t(len));
}

bool WholeLine(const std::string& line) {
  int n = 0, used = 0;
  if (std::sscanf(line.c_str(), "Node %d: %n", &n, &used) != 1 || n < 1 || n > NODES) return false;
  if (line == "Node " + std::to_string(n) + ": Initializing ListBox, please standby....") return true;
  size_t a = line.find(", ");
  size_t b = a == std::string::npos ? a : line.find(", ", a + 2);
  if (b == std::string::npos) return false;
  const std::string name = line.substr(a + 2, b - a - 2);
  Bytes named = RecordNamed(name, n);
  if (named.empty()) return false;
  if (Line(n, named) == line) return true;
  const Edit* e = name[0] == 'W' ? EditWithMessage(line.substr(line.rfind(", ") + 2), n) : nullptr;
  return e != nullptr && Line(n, EditedOver(named, *e)) == line;
}

int sampleFd = -1;

// A record as it stands in the file, read under a shared lock so that a
// writer's write in progress is waited out rather than seen half done.
Bytes ReadRecordAt(off_t offset) {
  Bytes b(NODE_RECORD_SIZE);
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = NODE_RECORD_SIZE;
  fcntl(sampleFd, F_OFD_SETLKW, &fl);
  if (pread(sampleFd, b.data(), b.size(), fl.l_start) != ssize_t(b.size())) b.clear();
  fl.l_type = F_UNLCK;
  fcntl(sampleFd, F_OFD_SETLK, &fl);
  return b;
}
Bytes ReadRecordLocked(int n) { return ReadRecordAt(RecordAt(n)); }

void CheckRecord(int n, const Bytes& b, long& counter, const char* what) {
  ++stats.recordsChecked;
  if (b.size() != size_t(NODE_RECORD_SIZE) || !WholeRecord(b, n))
    Problem(counter, std::string(what) + " at node " + std::to_string(n) + ": " + FieldText(&b[REC_NAME], REC_NAME_LEN));
  if (Quiet(n) && b != quietContent[n]) Problem(stats.quietChanged, "quiet node " + std::to_string(n) + " changed");
}

void Sample() {
  ++stats.samples;
  Bytes fixed(fixedArea.size());
  if (pread(sampleFd, fixed.data(), fixed.size(), 0) != ssize_t(fixed.size()) || fixed != fixedArea)
    Problem(stats.fixedChanged, "header or bit areas changed");
  for (int n = 1; n <= NODES; ++n) CheckRecord(n, ReadRecordLocked(n), stats.torn, "torn record");
  for (const std::string& line : ListLines()) {
    ++stats.linesChecked;
    if (!WholeLine(line)) Problem(stats.badLines, "line: " + line);
  }
}

std::chrono::steady_clock::time_point lastPoll;
bool polling = false;

bool Checked(HWND dlg, ULONG id) {
  return LONGFROMMR(WinSendDlgItemMsg(dlg, id, BM_QUERYCHECK, nullptr, nullptr)) != 0;
}

// The edit of a writers' node: OK waits (within a bound) until a writer
// has rewritten the record the dialog opened on, then writes a new message,
// a flag other than the one shown and the other mail waiting. The writers
// check that their own write survives it.
void DriveMessageEdit(HWND dlg, int e, int n, const std::string& shown) {
  if (PumpUntil(
          [&] {
            Bytes now = ReadRecordLocked(n);
            return now.size() == size_t(NODE_RECORD_SIZE) && FieldText(&now[REC_NAME], REC_NAME_LEN) != shown;
          },
          5.0))
    ++stats.raced;
  const FlagButton* flag = &FlagButtonTable[size_t(e * 7) % 21];
  if (Checked(dlg, flag->buttonId)) flag = &FlagButtonTable[size_t(e * 7 + 1) % 21];
  Edit edit{n, {}, flag->flag, uint8_t(Checked(dlg, ID_MAILWAITING) ? 0 : 1), "Msg " + std::to_string(e)};
  edits[e] = edit;
  TypeInto(dlg, ID_NODEMESSAGE, edit.message);
  ClickControl(dlg, flag->buttonId);
  ClickControl(dlg, ID_MAILWAITING);
  ClickControl(dlg, DID_OK);
  ++stats.edits;
}

// The operator's edit number e of node n, through the dialog with real
// input: everything it types, clicks and will leave is known before OK.
void DriveEdit(HWND dlg, int e, int n) {
  const std::string shown = ControlText(dlg, ID_NODENAME);
  Bytes base = RecordNamed(shown, n);
  if (base.empty()) {
    Problem(stats.torn, "the dialog opened on a record of no whole write: " + shown);
    ClickControl(dlg, DID_CANCEL);
    return;
  }
  if (!Quiet(n)) {
    DriveMessageEdit(dlg, e, n, shown);
    return;
  }
  // Polls go on between the dialog's read and its write.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (std::chrono::steady_clock::now() < until) pmtest::Pump();

  const FlagButton& flag = FlagButtonTable[size_t(e * 7) % 21];
  Bytes expected = base;
  auto put = [&](int offset, const std::string& text) {
    std::memcpy(&expected[size_t(offset)], text.data(), text.size());
    expected[size_t(offset) + text.size()] = 0;
  };
  const std::string id = std::to_string(e);
  put(REC_NAME, "E" + id + "N" + std::to_string(n));
  put(REC_CITY, "C" + id);
  put(REC_OPERATION, "OP " + id);
  put(REC_MESSAGE, "Msg " + id);
  expected[REC_STATUSFLAG] = flag.flag;
  expected[REC_MAILWAITING] = base[REC_MAILWAITING] != 0 ? 0 : 1;
  edits[e] = Edit{n, expected, 0, 0, {}};

  TypeInto(dlg, ID_NODENAME, "E" + id + "N" + std::to_string(n));
  TypeInto(dlg, ID_NODECITY, "c" + id);          // stored upper-cased
  TypeInto(dlg, ID_NODEOPERATION, "op " + id);   // likewise
  TypeInto(dlg, ID_NODEMESSAGE, "Msg " + id);    // stored as typed
  ClickControl(dlg, flag.buttonId);
  ClickControl(dlg, ID_MAILWAITING);
  ClickControl(dlg, DID_OK);
  ++stats.edits;
}

}  // namespace

// Every line the monitor produces is checked as it is handed to the list,
// and the gaps between poll steps are measured.
extern "C" int __real__Z12PollNextNodePiPc(int*, char*);
extern "C" int __wrap__Z12PollNextNodePiPc(int* index, char* line) {
  auto now = std::chrono::steady_clock::now();
  if (polling) {
    double gap = std::chrono::duration<double, std::milli>(now - lastPoll).count();
    if (gap > stats.maxPollGapMs) stats.maxPollGapMs = gap;
  }
  polling = true;
  lastPoll = now;
  int rc = __real__Z12PollNextNodePiPc(index, line);
  ++stats.polls;
  if (rc == 0 && *index >= 0) {
    ++stats.linesChecked;
    if (!WholeLine(line)) Problem(stats.badLines, std::string("polled line: ") + line);
  }
  return rc;
}

TEST(Soak, WritersMonitorAndOperatorNeverTearARecord) {
  const int seconds = WritersSeconds();
  TempDir dir;
  const std::string usernet = dir.file("usernet.dat");
  {
    std::vector<NodeRecord> records(NODES);
    for (int n = 1; n <= NODES; ++n) DecodeNodeRecord(WriterRecord(0, uint32_t(n), n).data(), &records[size_t(n - 1)]);
    WriteUsernet(usernet, records);
    WriteSettings(dir.file("kestrix2.ini"), usernet, 100);
  }
  const Bytes initial = ReadBytes(usernet);

  auto* shared = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  new (shared) Shared{};
  for (int n = 1; n <= NODES; ++n) shared->lastBoard[n].store(uint64_t(n));
  std::vector<pid_t> writers;
  for (int w = 0; w < WRITERS; ++w) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) WriterMain(usernet, w, shared);
    writers.push_back(pid);
  }

  Spec spec;
  spec.dir = dir.path();
  spec.timeoutSeconds = seconds + 120;
  static int currentEdit = 0, currentNode = 0;
  spec.holdBox = [](const std::string& text) {
    if (text == "Unable to set file lock.\rThis node is being updated.") ++stats.lockBoxes;
    return false;
  };
  spec.onModal = [](HWND modal) {
    const std::string kind = ModalKind(modal);
    if (kind == "settings") {
      TypeInto(modal, ID_INTERVAL, "1");  // the fastest timer the dialog can set
      ClickControl(modal, DID_OK);
    } else if (kind == "nodeedit") {
      DriveEdit(modal, currentEdit, currentNode);
    }
  };
  spec.script = [usernet, initial, seconds] {
    sampleFd = open(usernet.c_str(), O_RDONLY);
    fixedArea.assign(initial.begin(), initial.begin() + RecordAt(1));
    for (int n = 1; n <= NODES; ++n)
      quietContent[n].assign(initial.begin() + RecordAt(n), initial.begin() + RecordAt(n) + NODE_RECORD_SIZE);
    WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_SETTINGS), MPFROM2SHORT(CMDSRC_MENU, FALSE));
    Check(settings.updateInterval == 1, "the interval is not 1 ms");

    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::seconds(seconds);
    auto nextEdit = start, nextSample = start;
    int e = 0;
    while (std::chrono::steady_clock::now() < end) {
      pmtest::Pump();
      auto now = std::chrono::steady_clock::now();
      if (now >= nextSample) {
        Sample();
        nextSample = now + std::chrono::milliseconds(25);
      }
      if (now >= nextEdit) {
        // Quiet and busy nodes in turn; the first and the last included.
        const int n = (e * 5) % NODES + 1;
        currentEdit = ++e;
        currentNode = n;
        OpenNodeEdit(n);
        Bytes after = ReadRecordLocked(n);
        if (Quiet(n)) {
          if (!SameButTime(after, edits[e].expected)) Problem(stats.torn, "edit " + std::to_string(e) + " not in the file");
          quietContent[n] = after;
        } else {
          CheckRecord(n, after, stats.torn, "record after its edit");
        }
        for (int m : {n - 1, n + 1})
          if (m >= 1 && m <= NODES) CheckRecord(m, ReadRecordLocked(m), stats.neighbourBad, "neighbour after an edit");
        nextEdit = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      }
    }
    Sample();
    Note("POLLS " + std::to_string(stats.polls));
    Note("EDITS " + std::to_string(stats.edits));
    Note("SAMPLES " + std::to_string(stats.samples));
    Note("RECORDS " + std::to_string(stats.recordsChecked));
    Note("LINES " + std::to_string(stats.linesChecked));
    Note("TORN " + std::to_string(stats.torn));
    Note("BADLINES " + std::to_string(stats.badLines));
    Note("QUIET " + std::to_string(stats.quietChanged));
    Note("NEIGHBOUR " + std::to_string(stats.neighbourBad));
    Note("FIXED " + std::to_string(stats.fixedChanged));
    Note("LOCKBOXES " + std::to_string(stats.lockBoxes));
    Note("MAXGAP " + std::to_string(long(stats.maxPollGapMs)));
    Note("RACED " + std::to_string(stats.raced));
    if (!stats.firstProblem.empty()) Note("FIRST " + stats.firstProblem);
    // What the operator last left in each quiet node, for the parent's
    // final check of the file.
    for (int n = 1; n <= NODES; ++n) {
      std::string hex;
      char buf[3];
      for (uint8_t byte : quietContent[n]) {
        std::snprintf(buf, sizeof buf, "%02x", byte);
        hex += buf;
      }
      if (Quiet(n)) Note("QUIETNODE " + std::to_string(n) + " " + hex);
    }
    Quit();
  };
  Result r = RunProgram(spec);

  shared->stop.store(1);
  for (pid_t pid : writers) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }
  long writes = 0;
  for (int w = 0; w < WRITERS; ++w) writes += shared->writes[w].load();

  ASSERT_TRUE(r.exited) << "the monitor was killed (time-out or crash)";
  EXPECT_EQ(r.exitCode, 0);
  for (const std::string& n : r.notes) EXPECT_NE(n.rfind("FAIL", 0), 0u) << n;
  EXPECT_TRUE(r.boxes.empty()) << r.boxes.size() << " boxes, the first: " << (r.boxes.empty() ? "" : r.boxes[0]);

  std::map<std::string, long> figures;
  std::map<int, std::string> quietHex;
  for (const std::string& n : r.notes) {
    char key[32];
    long v;
    if (n.rfind("QUIETNODE ", 0) == 0) {
      int node;
      char hex[2 * NODE_RECORD_SIZE + 1];
      if (std::sscanf(n.c_str(), "QUIETNODE %d %378s", &node, hex) == 2) quietHex[node] = hex;
    } else if (n.rfind("FIRST ", 0) == 0) {
      ADD_FAILURE() << "first problem: " << n.substr(6);
    } else if (std::sscanf(n.c_str(), "%31s %ld", key, &v) == 2) {
      figures[key] = v;
    }
  }

  // The file once everything has stopped: the header and bit areas as
  // written, every busy record one writer's whole record, every quiet one
  // what the operator last left there.
  const Bytes final = ReadBytes(usernet);
  ASSERT_EQ(final.size(), initial.size());
  EXPECT_TRUE(std::equal(initial.begin(), initial.begin() + RecordAt(1), final.begin())) << "header or bit areas changed";
  long tornAtEnd = 0;
  for (int n = 1; n <= NODES; ++n) {
    Bytes rec(final.begin() + RecordAt(n), final.begin() + RecordAt(n) + NODE_RECORD_SIZE);
    if (Quiet(n)) {
      std::string hex;
      char buf[3];
      for (uint8_t byte : rec) {
        std::snprintf(buf, sizeof buf, "%02x", byte);
        hex += buf;
      }
      if (hex != quietHex[n]) ++tornAtEnd;
    } else {
      int w = 0, node = 0, used = 0;
      unsigned c = 0;
      std::string name = FieldText(&rec[REC_NAME], REC_NAME_LEN);
      bool writer = std::sscanf(name.c_str(), "W%dC%uN%d%n", &w, &c, &node, &used) == 3 && used == int(name.size());
      // A busy node may still hold an edit of the operator over a writer's
      // record if no writer came after it; its whole content was checked
      // when it was made.
      const Bytes board = writer ? WriterRecord(w, c, n) : Bytes();
      bool edited = false;
      if (!writer || (rec != board && !KeepsTheBoardsWrite(rec, board, &edited))) ++tornAtEnd;
    }
  }

  std::printf("soak: %d s, %ld writes by %d writers (%ld long lock holds), %ld polls, %ld edits, %ld samples of the file,\n"
              "soak: %ld records and %ld lines checked, torn records seen: %ld (at the end: %ld), lines not from one whole "
              "record: %ld, longest gap between polls: %ld ms\n"
              "soak: %ld edits of the writers' nodes waited for a writer's write, %ld writes checked the record they "
              "replaced, %ld of them over an edit, %ld board writes lost\n",
              seconds, writes, WRITERS, shared->longHolds.load(), figures["POLLS"], figures["EDITS"],
              figures["SAMPLES"], figures["RECORDS"], figures["LINES"], figures["TORN"], tornAtEnd,
              figures["BADLINES"], figures["MAXGAP"], figures["RACED"], shared->boardChecks.load(),
              shared->editsSeen.load(), shared->lost.load());

  EXPECT_EQ(figures["TORN"], 0);
  EXPECT_EQ(tornAtEnd, 0);
  EXPECT_EQ(figures["BADLINES"], 0);
  EXPECT_EQ(figures["QUIET"], 0) << "an edit changed a byte of a node it was not for";
  EXPECT_EQ(figures["NEIGHBOUR"], 0);
  EXPECT_EQ(figures["FIXED"], 0);
  EXPECT_EQ(figures["LOCKBOXES"], 0);
  EXPECT_EQ(shared->lost.load(), 0) << "an edit dropped what the board wrote: " << shared->firstLost;
  // The case was met: edits landed on records a writer had rewritten since
  // the dialog opened, and the writers found them on their next write.
  EXPECT_GT(figures["RACED"], 0);
  EXPECT_GT(shared->editsSeen.load(), 0);
  EXPECT_GT(writes, 1000);
  EXPECT_GT(figures["EDITS"], 10);
  EXPECT_GT(figures["POLLS"], 1000);
  // The program answered every tick: polling never stalled for longer than
  // the longest lock wait an edit may make (generously bounded).
  EXPECT_LT(figures["MAXGAP"], 12000);
  munmap(shared, sizeof(Shared));
}

// ---- Beside the host simulator -------------------------------------------------------

namespace {

constexpr int HOST_NODES = 12;
int hostEdits = 0, hostRaced = 0;

// The operator changes only the message, once the simulator has moved the
// node on since the dialog opened (within a bound): the simulator must then
// find its own last write with the operator's message on it.
void DriveHostEdit(HWND dlg, int e, int n) {
  const off_t at = off_t(RecordOffsetFor(HOST_NODES, n));
  const Bytes opened = ReadRecordAt(at);
  if (PumpUntil([&] { return ReadRecordAt(at) != opened; }, 5.0)) ++hostRaced;
  TypeInto(dlg, ID_NODEMESSAGE, "Msg " + std::to_string(e));
  ClickControl(dlg, DID_OK);
  ++hostEdits;
}

// A line of the simulator's log: "HH:MM:SS Node n: <line>  [<why>]".
bool HostLogLine(const std::string& text, int* n, std::string* body, std::string* why) {
  int used = 0;
  if (text.size() < 9 || std::sscanf(text.c_str() + 9, "Node %d: %n", n, &used) != 1 || used == 0) return false;
  size_t mark = text.rfind("  [");
  *body = text.substr(9, mark == std::string::npos ? std::string::npos : mark - 9);
  *why = mark == std::string::npos ? "" : text.substr(mark + 3, text.find(']', mark) - mark - 3);
  return true;
}

std::string ReadText(const std::string& path) {
  const Bytes bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

long CountOf(const std::string& text, const std::string& part) {
  long count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace

// The board is the host simulator, playing every node at a brisk rate;
// the operator edits only the messages of node after node. The simulator
// reacts to each edit when it next looks at the node: every such record
// must be the simulator's own last write of the node with the operator's
// message, and the simulator must never see a flag the operator did not set.
TEST(Soak, EditsBesideTheHostSimulatorKeepWhatItWrote) {
  const int seconds = HostSeconds();
  TempDir dir;
  const std::string usernet = dir.file("usernet.dat"), log = dir.file("host.log");
  const std::string nodes = std::to_string(HOST_NODES);
  {
    std::fflush(nullptr);
    pid_t make = fork();
    if (make == 0) {
      execl(KX_HOST_EXE, KX_HOST_EXE, "--create", "--nodes", nodes.c_str(), "--once", "--quiet", "--seed", "28",
            usernet.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = -1;
    waitpid(make, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  WriteSettings(dir.file("kestrix2.ini"), usernet, 20);
  // What the simulator's log would show for each node before its first write.
  const Bytes initial = ReadBytes(usernet);
  std::map<int, std::string> last;
  for (int n = 1; n <= HOST_NODES; ++n) {
    NodeRecord r;
    DecodeNodeRecord(&initial[RecordOffsetFor(HOST_NODES, n)], &r);
    char line[POLL_LINE_MAX + 1];
    BuildNodeLine(n, r, line);
    last[n] = line;
  }

  std::fflush(nullptr);
  pid_t host = fork();
  if (host == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    execl(KX_HOST_EXE, KX_HOST_EXE, "--rate", "200", "--seed", "28", usernet.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }

  Spec spec;
  spec.dir = dir.path();
  spec.timeoutSeconds = seconds + 120;
  static int currentEdit = 0, currentNode = 0;
  spec.onModal = [](HWND modal) {
    if (ModalKind(modal) == "nodeedit") DriveHostEdit(modal, currentEdit, currentNode);
  };
  spec.script = [usernet, seconds] {
    sampleFd = open(usernet.c_str(), O_RDONLY);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int e = 1; std::chrono::steady_clock::now() < end; ++e) {
      currentEdit = e;
      currentNode = (e * 5) % HOST_NODES + 1;
      OpenNodeEdit(currentNode);
      PumpUntil([] { return false; }, 0.05);
    }
    Note("EDITS " + std::to_string(hostEdits));
    Note("RACED " + std::to_string(hostRaced));
    Quit();
  };
  Result r = RunProgram(spec);
  long edits = 0, raced = 0;
  for (const std::string& n : r.notes) {
    std::sscanf(n.c_str(), "EDITS %ld", &edits);
    std::sscanf(n.c_str(), "RACED %ld", &raced);
  }
  // The simulator looks at every node at each of its steps; the last edit
  // is seen within a moment.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (CountOf(ReadText(log), "[edited by the operator, fields kept]") < edits &&
         std::chrono::steady_clock::now() < until)
    usleep(20000);
  kill(host, SIGTERM);
  int status = -1;
  waitpid(host, &status, 0);

  ASSERT_TRUE(r.exited) << "the monitor was killed (time-out or crash)";
  EXPECT_EQ(r.exitCode, 0);
  for (const std::string& n : r.notes) EXPECT_NE(n.rfind("FAIL", 0), 0u) << n;
  EXPECT_TRUE(r.boxes.empty()) << r.boxes.size() << " boxes, the first: " << (r.boxes.empty() ? "" : r.boxes[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the simulator failed";

  long kept = 0, writes = 0, lostWrites = 0, flagsSeen = 0;
  std::string firstLost;
  std::stringstream lines(ReadText(log));
  for (std::string text; std::getline(lines, text);) {
    int n = 0;
    std::string body, why;
    if (!HostLogLine(text, &n, &body, &why) || n < 1 || n > HOST_NODES) continue;
    if (why == "edited by the operator, fields kept") {
      ++kept;
      // "..., <the board's message>" before, "..., Msg <e>" now.
      const size_t mark = body.rfind(", Msg ");
      const std::string before = mark == std::string::npos ? "" : body.substr(0, mark + 2);
      if (mark == std::string::npos || last[n].rfind(before, 0) != 0) {
        ++lostWrites;
        if (firstLost.empty()) firstLost = "the board wrote \"" + last[n] + "\", then found \"" + body + "\"";
      }
    } else if (why.rfind("operator:", 0) == 0 || why == "flag set by the operator") {
      ++flagsSeen;
      if (firstLost.empty()) firstLost = "a flag no operator set: " + text;
    } else {
      ++writes;
    }
    last[n] = body;
  }
  std::printf("soak beside the simulator: %d s, %ld simulator writes, %ld edits (%ld after the simulator moved the "
              "node since the dialog opened), %ld found by the simulator, %ld dropped what it wrote, %ld flags it "
              "saw that no operator set\n",
              seconds, writes, edits, raced, kept, lostWrites, flagsSeen);
  EXPECT_EQ(lostWrites, 0) << firstLost;
  EXPECT_EQ(flagsSeen, 0) << firstLost;
  EXPECT_EQ(kept, edits) << "the simulator did not find every edit";
  EXPECT_GT(edits, 10);
  EXPECT_GT(raced, 0);
  EXPECT_GT(writes, 100);
}
