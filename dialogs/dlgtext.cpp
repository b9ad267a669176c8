// Text rules shared by the dialogs: reading a number from a working text
// and writing a time of day. No window calls here, so tests and benchmarks
// can use them on their own.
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

// Two digits at least; the caller has already bounded the value to 0..99.
static void PutTwoDigits(int32_t v, char* out) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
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
