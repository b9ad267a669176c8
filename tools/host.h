// The host simulator: plays a multi-node board on a usernet file so that
// the monitor has something live to watch and edit. No window calls; the
// file layout and the line format come from core.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "core/usernet.h"

constexpr unsigned HOST_DEFAULT_NODES = 20;
constexpr unsigned HOST_DEFAULT_VERSION = 155;
constexpr double HOST_DEFAULT_RATE = 2.0;
constexpr double HOST_MAX_RATE = 1000.0;
constexpr int HOST_MAX_HOLD_MS = 600000;
constexpr int HOST_DEFAULT_INI_INTERVAL = 250;

// ---- Command line ---------------------------------------------------------

struct HostOptions {
  const char* path;        // the usernet file
  bool create;             // write a fresh file (replacing one that exists)
  unsigned nodes;          // with create
  unsigned fileVersion;    // with create
  uint64_t seed;
  bool seedGiven;
  double rate;             // updates per second across all nodes
  int holdLockMs;          // extra time each record lock is held
  unsigned onlyNode;       // play this node alone (0: every node)
  double durationSec;      // negative: until stopped
  bool once;               // create or check the file, then exit
  bool quiet;
  const char* iniDir;      // write the monitor's kestrix2.ini there
  int iniIntervalMs;       // the update interval that ini carries (0: keep, or the default)
  bool frameGiven;         // the frame below replaces the ini's position
  int32_t frame[4];        // x, y (from the screen's bottom), cx, cy in pels
};

enum { HOST_PARSE_OK = 0, HOST_PARSE_HELP = 1, HOST_PARSE_ERROR = 2, HOST_PARSE_VERSION = 3 };

extern const char HOST_USAGE[];

// Fills *opts from argv (argv[0] is the program). On HOST_PARSE_ERROR the
// reason is in hostErrorText. Touches no file.
int ParseHostOptions(int argc, const char* const argv[], HostOptions* opts);

// The reason of the last failure of any Host function, one line.
extern char hostErrorText[512];

// ---- The simulated board --------------------------------------------------

// What a node is doing, as the simulator sees it. HOST_HELD_OFFLINE is the
// operator's "0": the node stays down until the operator sets another flag.
enum HostPhase : uint8_t {
  HOST_IDLE,
  HOST_ONLINE,
  HOST_LOGOFF,
  HOST_EVENT,
  HOST_OFFLINE,
  HOST_HELD_OFFLINE,
};

struct HostNode {
  uint8_t phase;            // HostPhase
  bool dropPending;         // the operator's "W": offline once the caller leaves
  bool held;                // its record is still locked after the simulator's write
  uint8_t activitiesLeft;   // of the current caller, before logging off
  int64_t releaseAtMs;      // while held: the clock time its lock is let go
  uint8_t lastWritten[NODE_RECORD_SIZE];  // the record as the simulator last wrote or adopted it
};

// Seeds the one random stream; the same seed gives the same board.
void HostSeed(uint64_t seed);

// Writes a fresh usernet file of `nodes` nodes (header, zero bit areas, a
// board in mid-evening) through a temporary file renamed over `path`, so a
// reader never sees it half written. 0 on success, 1 with hostErrorText.
int HostCreateFile(const char* path, unsigned nodes, unsigned version);

// Opens an existing usernet file, checks it and takes over its nodes as they
// stand. 0 on success, 1 with hostErrorText (nothing was written).
int HostOpenFile(const char* path);
void HostCloseFile();

// One tick: reacts to every record another process changed since the
// simulator last wrote it, then plays one node's next move and now and then
// a broadcast. Every write is one whole record under a lock on exactly its
// bytes. 0 on success, 1 on an I/O failure (hostErrorText).
int HostStep();

unsigned HostNodeCount();
// Node n (from 1) as the simulator holds it, or null.
const HostNode* HostNodeState(int n);

// Nodes written by the last HostStep, in order (a node may appear twice),
// and how many records it found locked and left alone.
extern int hostStepWrites[64];
extern int hostStepWriteCount;
extern long hostLockSkips;

// Extra milliseconds each record lock is held after the write. A held
// record is let go on its own schedule: the board goes on playing its
// other nodes meanwhile, as a real board's other nodes do while one of
// them holds its record.
extern int hostHoldLockMs;
// The simulator's clock in milliseconds: the time the step being made was
// due. The command sets it before each step; a held record's lock is let
// go once the clock reaches its write's time plus hostHoldLockMs. Holds are
// counted from when the step was due, not when it ran, so the same seed
// still plays the same board on a loaded machine.
extern int64_t hostClockMs;
// Lets go of every held record whose time has come by `nowMs`, each with a
// line in the log; returns how many. HostStep calls it first.
int HostReleaseDueLocks(int64_t nowMs);
// The clock time of the next release, or -1 while no record is held.
int64_t HostNextLockRelease();
// How many records are held now.
int HostHeldLockCount();
// When not 0, only this node makes moves of its own and gets broadcasts;
// every node still reacts to the operator.
extern unsigned hostOnlyNode;
// Set from a signal handler: the loop stops (closing the file lets go of
// every held record).
extern volatile sig_atomic_t hostStopRequested;
// Seconds since local midnight for lastUpdate; tests may fix it.
extern int (*hostTimeOfDay)();
// Where the one-line change reports go; null keeps the simulator quiet.
extern void (*hostReport)(const char* line);

// Writes DIR/kestrix2.ini through the monitor's own settings code, pointing
// it at `usernetPath` (made absolute). An existing ini there keeps its
// update interval unless `intervalMs` is above 0, its window position
// unless `frame` (x, y, cx, cy) is given, its priority and its reserved
// bytes; a new one gets HOST_DEFAULT_INI_INTERVAL (or `intervalMs`) and the
// monitor's first-run priority. 0 or 1.
int HostWriteIni(const char* dir, const char* usernetPath, int intervalMs,
                 const int32_t* frame = nullptr);
