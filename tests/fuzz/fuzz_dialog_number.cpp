// The dialogs' number reading. Whatever the text, the result is the one
// the C library's strtol gives for a digit run it can hold, taken to 32
// bits the way the dialog's accumulator wraps.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dialogs/dialogs.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return -1;
  std::string text(reinterpret_cast<const char*>(data), size);  // ends at the first zero byte
  int32_t value = ParseDialogNumber(text.c_str());

  // strtol takes the same white space (the C locale's isspace) and sign.
  const char* p = text.c_str();
  while (*p == ' ' || (*p >= 9 && *p <= 13)) ++p;
  if (*p == '+' || *p == '-') ++p;
  size_t digits = std::strspn(p, "0123456789");
  if (digits == 0) {
    FUZZ_CHECK(value == 0);
    return 0;
  }
  if (digits > 18) return 0;  // beyond what a 64-bit long holds exactly
  errno = 0;
  long wide = std::strtol(text.c_str(), nullptr, 10);
  FUZZ_CHECK(errno == 0);
  FUZZ_CHECK(value == int32_t(uint32_t(uint64_t(wide))));
  return 0;
}
