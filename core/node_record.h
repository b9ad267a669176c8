// A node's record: its 189 bytes, the fields they hold and what the status
// flag's byte reads as. Pure data, no file and no window: every program
// that looks at a record (the poller, the edit, the alerts, the sessions,
// the watcher's outputs, the host simulator) reads it through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- Layout -------------------------------------------------------------

constexpr int NODE_RECORD_SIZE = 189;

// Field offsets and widths inside a NodeRecord.
constexpr int REC_STATUSFLAG = 0;
constexpr int REC_MAILWAITING = 1;
constexpr int REC_UNUSED = 2;  // two bytes carried unchanged
constexpr int REC_NAME = 4, REC_NAME_LEN = 26;
constexpr int REC_CITY = 30, REC_CITY_LEN = 25;
constexpr int REC_OPERATION = 55, REC_OPERATION_LEN = 49;
constexpr int REC_MESSAGE = 104, REC_MESSAGE_LEN = 81;
constexpr int REC_LASTUPDATE = 185;

// The decoded record. Text fields keep their whole field bytes (no implied
// terminator), so what lies behind a text's zero byte survives a round trip.
struct NodeRecord {
  uint8_t statusFlag;
  uint8_t mailWaiting;
  uint8_t unused[2];
  char name[REC_NAME_LEN];
  char city[REC_CITY_LEN];
  char operation[REC_OPERATION_LEN];
  char message[REC_MESSAGE_LEN];
  int32_t lastUpdate;
};

void DecodeNodeRecord(const uint8_t bytes[NODE_RECORD_SIZE], NodeRecord* record);
void EncodeNodeRecord(const NodeRecord& record, uint8_t bytes[NODE_RECORD_SIZE]);

// The text of a text field: its bytes up to the first zero byte, never past
// the field. Returns the length; the text itself is field[0 .. length).
size_t FieldTextLength(const char* field, size_t width);
// That text as UTF-8 through the code page table, for what leaves the
// programs as text: an alert command's arguments, the watcher's history
// and its who's-online documents.
std::string FieldUtf8(const char* field, size_t width);

// ---- Status flags -------------------------------------------------------

// The flags with a name of their own. Every other byte is a flag too,
// which the host may write and which reads "Unknown Flag n".
constexpr uint8_t FLAG_NO_CALLER = ' ';
constexpr uint8_t FLAG_NODE_OFFLINE = '0';
constexpr uint8_t FLAG_AVAILABLE = 'A';
constexpr uint8_t FLAG_REMOTE_DROP_TO_DOS = 'B';
constexpr uint8_t FLAG_SYSOP_CHAT = 'C';
constexpr uint8_t FLAG_IN_DOOR = 'D';
constexpr uint8_t FLAG_ENTERING_MESSAGE = 'E';
constexpr uint8_t FLAG_VIEWING_FILE = 'F';
constexpr uint8_t FLAG_GROUP_CHAT = 'G';
constexpr uint8_t FLAG_HANDLING_MAIL = 'H';
constexpr uint8_t FLAG_PENDING_LOGOFF = 'L';
constexpr uint8_t FLAG_RECEIVED_BROADCAST = 'M';
constexpr uint8_t FLAG_RUNNING_EVENT = 'N';
constexpr uint8_t FLAG_USER_LOGIN = 'O';
constexpr uint8_t FLAG_PAGING_SYSOP = 'P';
constexpr uint8_t FLAG_RECYCLE_PENDING = 'R';
constexpr uint8_t FLAG_ANSWERING_SCRIPT = 'S';
constexpr uint8_t FLAG_FILE_TRANSFER = 'T';
constexpr uint8_t FLAG_NO_CHAT = 'U';
constexpr uint8_t FLAG_WAIT_DROP_TO_DOS = 'W';
constexpr uint8_t FLAG_DROP_TO_DOS_NOW = 'X';

// Each named flag with its status text, in the order an edit offers them
// (the letters, then NoCaller and Node Offline): the one table the status
// texts and the edits' choices are made from.
struct NamedFlag {
  uint8_t code;
  const char* text;
};
constexpr int NAMED_FLAG_COUNT = 21;
inline constexpr NamedFlag NAMED_FLAGS[NAMED_FLAG_COUNT] = {
    {FLAG_AVAILABLE, "Available (Chat)"},
    {FLAG_REMOTE_DROP_TO_DOS, "RemoteDropTo DOS"},
    {FLAG_SYSOP_CHAT, "SysOp Chat"},
    {FLAG_IN_DOOR, "In DOOR"},
    {FLAG_ENTERING_MESSAGE, "Entering Message"},
    {FLAG_VIEWING_FILE, "Viewing File"},
    {FLAG_GROUP_CHAT, "Group Chat"},
    {FLAG_HANDLING_MAIL, "Handling Mail"},
    {FLAG_PENDING_LOGOFF, "Pending LogOff"},
    {FLAG_RECEIVED_BROADCAST, "Rcvd Brdcst Msg"},
    {FLAG_RUNNING_EVENT, "Running Event"},
    {FLAG_USER_LOGIN, "User Login"},
    {FLAG_PAGING_SYSOP, "Paging SysOp"},
    {FLAG_RECYCLE_PENDING, "DOS Recycle Pend"},
    {FLAG_ANSWERING_SCRIPT, "Answering Script"},
    {FLAG_FILE_TRANSFER, "File Transfer"},
    {FLAG_NO_CHAT, "No Chat"},
    {FLAG_WAIT_DROP_TO_DOS, "Wait/Drop to DOS"},
    {FLAG_DROP_TO_DOS_NOW, "Drop to DOS NOW!"},
    {FLAG_NO_CALLER, "NoCaller (clear)"},
    {FLAG_NODE_OFFLINE, "Node Offline"},
};

// ---- Status texts -------------------------------------------------------

constexpr int STATUS_TEXT_SLOT = 17;
// 128 slots of 17 bytes, zero-filled: entry 0 empty, 21 named entries,
// every other "Unknown Flag n".
extern const char StatusFlagTexts[128][STATUS_TEXT_SLOT];
// Status text for any byte: the table for 0..127, "Unknown Flag n" for
// 128..255 (the table has no entries there).
const char* StatusFlagText(uint8_t code);
