// Text rules of the dialogs: reading a number from a working text. No
// window calls here, so tests and benchmarks can use them on their own.
#include <cstdint>
#include <cstring>

#include "dialogs/dialogs.h"

// The numeric fields accept what an operator types, not just digits: white
// space and one sign are skipped, and the first character that is no digit
// ends the number. The caller's working text is at most five characters,
// so the 32-bit sum cannot overflow; we still accumulate unsigned so that a
// longer text from any other caller wraps instead of being undefined.
int32_t ParseDialogNumber(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p == ' ' || (*p >= 9 && *p <= 13)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10u + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}
