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

// ---- Status texts -------------------------------------------------------

constexpr int STATUS_TEXT_SLOT = 17;
// 128 slots of 17 bytes, zero-filled: entry 0 empty, 21 named entries,
// every other "Unknown Flag n".
extern const char StatusFlagTexts[128][STATUS_TEXT_SLOT];
// Status text for any byte: the table for 0..127, "Unknown Flag n" for
// 128..255 (the table has no entries there).
const char* StatusFlagText(uint8_t code);
