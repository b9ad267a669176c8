// The rules of a node record edit that do not depend on how it is shown:
// which flags an operator can pick, the four texts with their limits and
// their case, and the time stamp. The window dialog and the terminal form
// both edit through them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/node_record.h"

// The 21 named flags an edit offers, in the order a choice is looked up:
// the codes of NAMED_FLAGS.
constexpr int NODE_EDIT_FLAG_COUNT = NAMED_FLAG_COUNT;
extern const uint8_t (&NodeEditFlags)[NODE_EDIT_FLAG_COUNT];
// The flag's place in NodeEditFlags, or -1 for a flag an edit cannot offer
// (which an edit keeps unless the operator picks another).
int NodeEditFlagIndex(uint8_t flag);

// One text field of the record as an edit shows it: what the entry takes
// and how much of it goes back. The message takes one character less than
// its field holds, so its last byte is never written.
struct NodeEditField {
  int offset;      // into NodeRecord
  int width;       // the record field's width
  int limit;       // characters the entry takes
  int readLength;  // characters stored back, terminating zero included
  bool upperCase;  // a..z stored as A..Z
};
enum { EDIT_NAME, EDIT_CITY, EDIT_OPERATION, EDIT_MESSAGE, EDIT_FIELD_COUNT };
extern const NodeEditField NodeEditFields[EDIT_FIELD_COUNT];
constexpr int EDIT_TEXT_MAX = 80;  // largest readLength

// The field's text as an edit starts from it: up to its first zero byte,
// never past the field, cut to the entry's limit. `out` takes
// EDIT_TEXT_MAX + 1 bytes; returns the length.
size_t EditFieldText(const NodeRecord& record, const NodeEditField& field, char* out);
// Stores an entered text (zero-ended) back: at most readLength - 1
// characters, upper-cased where the field says so, then one zero byte. The
// bytes behind that zero keep what the record held.
void StoreEditFieldText(NodeRecord* record, const NodeEditField& field, const char* text);

// The record an edit writes, made under the write's lock from the record
// as it stands then (`atWrite`), so that what the board wrote while the
// edit was open is not lost. `atOpen` is the record the edit started from;
// `edited` is that record with the operator's entries stored into it (what
// the edit would write if nobody else had touched the record). Field by
// field (flag, mail waiting, the two carried bytes, the four texts):
// - one the board left as it was at the opening takes `edited`'s bytes,
//   so an edit of a record nobody else touched writes exactly `edited`;
// - one the board changed keeps the board's bytes, unless the operator
//   changed it too: then the operator's value lands. A text lands as its
//   characters and one zero byte over the board's field, so the bytes
//   behind that zero (and the message's last byte) stay the board's.
// The operator changed a field when `edited` holds something else there
// than both the record read and what an untouched form stores (the texts
// cut and upper-cased, mail as 0 or 1): a text retyped as it was (or,
// where it is upper-cased, differing only in case), a flag picked away and
// back, count as unchanged. lastUpdate is `edited`'s, the time of the OK.
void MergeNodeEdit(const NodeRecord& atOpen, const NodeRecord& edited, const NodeRecord& atWrite,
                   NodeRecord* out);

// Only a..z change, so code page 437 letters above 127 stay as typed
// whatever the C library's locale.
void UpperCaseAscii(char* text);

// The current local time of day in seconds since midnight.
int32_t LocalTimeOfDay();

// lastUpdate as the 8-character HH:MM:SS (out takes 9 bytes).
void FormatTimeOfDay(int32_t seconds, char out[9]);
