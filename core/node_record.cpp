// A node's record: its bytes as fields and the status flag's texts.
#include "core/node_record.h"

#include <cstring>

#include "codepage/codepage.h"
#include "core/decimal.h"
#include "settings/byte_order.h"

// ---- Layout -------------------------------------------------------------

static_assert(REC_LASTUPDATE + 4 == NODE_RECORD_SIZE);
static_assert(REC_MESSAGE + REC_MESSAGE_LEN == REC_LASTUPDATE);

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
