// The edit rules shared by the window dialog and the terminal form.
#include "core/nodeedit.h"

#include <cstring>
#include <ctime>

namespace {

struct EditFlagCodes {
  uint8_t code[NODE_EDIT_FLAG_COUNT];
};

consteval EditFlagCodes MakeEditFlagCodes() {
  EditFlagCodes c{};
  for (int i = 0; i < NODE_EDIT_FLAG_COUNT; ++i) c.code[i] = NAMED_FLAGS[i].code;
  return c;
}

constexpr EditFlagCodes EDIT_FLAG_CODES = MakeEditFlagCodes();

}  // namespace

const uint8_t (&NodeEditFlags)[NODE_EDIT_FLAG_COUNT] = EDIT_FLAG_CODES.code;

int NodeEditFlagIndex(uint8_t flag) {
  for (int i = 0; i < NODE_EDIT_FLAG_COUNT; ++i)
    if (NodeEditFlags[i] == flag) return i;
  return -1;
}

const NodeEditField NodeEditFields[EDIT_FIELD_COUNT] = {
    {REC_NAME, REC_NAME_LEN, 25, 26, true},
    {REC_CITY, REC_CITY_LEN, 24, 25, true},
    {REC_OPERATION, REC_OPERATION_LEN, 48, 49, true},
    {REC_MESSAGE, REC_MESSAGE_LEN, 79, 80, false},
};

namespace {

// NodeRecord keeps the texts at their file offsets less the four bytes of
// flag, mail and the two carried bytes, which it holds as bytes too.
static_assert(offsetof(NodeRecord, name) == REC_NAME && offsetof(NodeRecord, city) == REC_CITY &&
              offsetof(NodeRecord, operation) == REC_OPERATION &&
              offsetof(NodeRecord, message) == REC_MESSAGE);
static_assert(offsetof(NodeRecord, unused) == REC_UNUSED);

// The parts of a record an edit merges one by one, with the text field of
// each text (-1 for the byte fields). lastUpdate is not among them.
struct MergePart {
  int offset;
  int width;
  int text;
};
const MergePart MergeParts[] = {
    {REC_STATUSFLAG, 1, -1},
    {REC_MAILWAITING, 1, -1},
    {REC_UNUSED, 2, -1},
    {REC_NAME, REC_NAME_LEN, EDIT_NAME},
    {REC_CITY, REC_CITY_LEN, EDIT_CITY},
    {REC_OPERATION, REC_OPERATION_LEN, EDIT_OPERATION},
    {REC_MESSAGE, REC_MESSAGE_LEN, EDIT_MESSAGE},
};

char* FieldOf(NodeRecord* record, const NodeEditField& f) { return reinterpret_cast<char*>(record) + f.offset; }
const char* FieldOf(const NodeRecord& record, const NodeEditField& f) {
  return reinterpret_cast<const char*>(&record) + f.offset;
}

// Two digits at least; the caller has already bounded the value to 0..99.
void PutTwoDigits(int32_t v, char* out) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

size_t EditFieldText(const NodeRecord& record, const NodeEditField& f, char* out) {
  size_t length = FieldTextLength(FieldOf(record, f), static_cast<size_t>(f.width));
  if (length > static_cast<size_t>(f.limit)) length = static_cast<size_t>(f.limit);
  std::memcpy(out, FieldOf(record, f), length);
  out[length] = '\0';
  return length;
}

void StoreEditFieldText(NodeRecord* record, const NodeEditField& f, const char* text) {
  char buffer[EDIT_TEXT_MAX];
  size_t length = strnlen(text, static_cast<size_t>(f.readLength - 1));
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  if (f.upperCase) UpperCaseAscii(buffer);
  std::memcpy(FieldOf(record, f), buffer, length + 1);
}

void MergeNodeEdit(const NodeRecord& atOpen, const NodeRecord& edited, const NodeRecord& atWrite,
                   NodeRecord* out) {
  // What an edit stores where the operator changed nothing: each text as
  // the form showed it, cut and upper-cased as OK stores it; the mail box
  // as 0 or 1.
  NodeRecord untouched = atOpen;
  for (const NodeEditField& f : NodeEditFields) {
    char text[EDIT_TEXT_MAX + 1];
    EditFieldText(atOpen, f, text);
    StoreEditFieldText(&untouched, f, text);
  }
  untouched.mailWaiting = atOpen.mailWaiting != 0 ? 1 : 0;

  NodeRecord merged = atWrite;
  auto bytes = [](const NodeRecord& r, const MergePart& p) { return reinterpret_cast<const char*>(&r) + p.offset; };
  for (const MergePart& p : MergeParts) {
    char* to = reinterpret_cast<char*>(&merged) + p.offset;
    const size_t width = static_cast<size_t>(p.width);
    if (std::memcmp(bytes(atWrite, p), bytes(atOpen, p), width) == 0) {
      std::memcpy(to, bytes(edited, p), width);
    } else if (std::memcmp(bytes(edited, p), bytes(untouched, p), width) != 0 &&
               std::memcmp(bytes(edited, p), bytes(atOpen, p), width) != 0) {
      if (p.text < 0) {
        std::memcpy(to, bytes(edited, p), width);
      } else {
        const NodeEditField& f = NodeEditFields[p.text];
        char text[EDIT_TEXT_MAX + 1];
        size_t length = strnlen(bytes(edited, p), static_cast<size_t>(f.readLength - 1));
        std::memcpy(text, bytes(edited, p), length);
        text[length] = '\0';
        StoreEditFieldText(&merged, f, text);
      }
    }
  }
  merged.lastUpdate = edited.lastUpdate;
  *out = merged;
}

void UpperCaseAscii(char* text) {
  for (; *text != '\0'; ++text)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

int32_t LocalTimeOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

// HH:MM:SS with the hours not reduced to a day, so a record the host wrote
// past midnight shows as 24..99. A value that cannot be written in eight
// characters (negative, or 100 hours and more) shows as "--:--:--": the
// text keeps its width and the operator sees that the time is not valid.
void FormatTimeOfDay(int32_t seconds, char out[9]) {
  if (seconds < 0 || seconds >= 100 * 3600) {
    std::memcpy(out, "--:--:--", 9);
    return;
  }
  int32_t hh = seconds / 3600;
  int32_t mm = (seconds - hh * 3600) / 60;
  int32_t ss = seconds - hh * 3600 - mm * 60;
  PutTwoDigits(hh, out);
  out[2] = ':';
  PutTwoDigits(mm, out + 3);
  out[5] = ':';
  PutTwoDigits(ss, out + 6);
  out[8] = '\0';
}
