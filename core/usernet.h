// The usernet file: the host's node status file, its header, where each
// node's record lies, the one handle and the access test by path. The
// record itself (its fields and status texts) is core/node_record.h. No
// window calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/node_record.h"

// ---- Layout -------------------------------------------------------------

constexpr int NODE_HEADER_SIZE = 6;
constexpr unsigned NODE_VERSION_MIN = 150;
constexpr unsigned NODE_VERSION_MAX = 155;

struct NodeFileHeader {
  uint16_t version;
  uint16_t nodeCount;
  uint8_t unused[2];  // read with the header, never interpreted
};

void DecodeNodeFileHeader(const uint8_t bytes[NODE_HEADER_SIZE], NodeFileHeader* header);
void EncodeNodeFileHeader(const NodeFileHeader& header, uint8_t bytes[NODE_HEADER_SIZE]);

// The one copy of the header, filled once at start-up; its nodeCount fixes
// the number of nodes for the life of the process.
extern NodeFileHeader nodeFileHeader;

// File offset of node 1's record: the header plus the two bit areas.
uint32_t recordAreaOffset(unsigned nodeCount);
// File offset of node n's record (n from 1) in a file of nodeCount nodes.
// The one place that locates a record. Node numbers are unsigned 16-bit
// like the header's count, and the offset of node 65535 (about 12 MB)
// needs all 32 bits, so nothing here passes through a signed short.
uint32_t RecordOffsetFor(unsigned nodeCount, unsigned n);
// The same for the file this process opened (nodeFileHeader.nodeCount).
uint32_t NodeRecordOffset(uint16_t n);

// ---- The open file ------------------------------------------------------

// The one handle of the usernet file; negative while not open.
extern int usernetHandle;

// Opens `path` read-write, existing file only, shared; returns 0 on success.
int OpenUsernetFile(const char* path);
// The same for a program that only reads the file (the watcher): a
// read-only open, so a read-only mount or file serves it.
int OpenUsernetFileReadOnly(const char* path);
// Makes `fd` the usernet handle (closing the one before), as an open by
// path does: for a program that follows a replaced file once it has checked
// the new one.
void AdoptUsernetHandle(int fd);
// The box for an open that failed, in the window's words (its settings
// dialog holds the path) and in the words of the programs that take the
// path from --file or kestrix2.ini and have no such dialog.
extern const char* const MSG_USERNET_NO_HANDLE;
extern const char* const MSG_USERNET_NO_HANDLE_NO_DIALOG;
// Closes the usernet file when it is open and marks it not open.
void CloseUsernetFile();

enum class UsernetAccess { Read, Write };
// Tests the file named by the settings' usernetPath as it is at this moment
// (by path, not by handle). Returns true when the test passes.
bool TestUsernetAccess(UsernetAccess mode);

// True when the open handle no longer holds the file the board uses: the
// settings' path names another file (device and inode differ: the file was
// replaced by a rename, or the path now names another file), or the open
// file has been deleted. A path that names nothing is not counted here;
// the access test reports that.
bool UsernetFileReplaced();
// The same question about the path's file as the last access test that
// passed saw it, against the file as it was opened: for a caller that has
// just made that test, at the cost of no further system call.
bool UsernetReplacedAtAccessTest();
// The size of the path's file at the last access test that passed.
int64_t UsernetSizeAtAccessTest();
