// The code page edge of the window layer. Bytes of a text (up to its first
// zero) come back unchanged from Unicode; any Unicode text becomes one byte
// per character, never a zero byte, and converting the result again
// changes nothing.
#include <QString>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "pm/pm_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return -1;

  const char* text = reinterpret_cast<const char*>(data);
  size_t len = strnlen(text, size);
  QString wide = pm::fromCp437(text, int(len));
  FUZZ_CHECK(size_t(wide.size()) == len);
  FUZZ_CHECK(pm::toCp437(wide) == std::string(text, len));

  // The same bytes read as UTF-16 code units: any QString the widgets may
  // hand back, lone surrogates included.
  std::u16string units(size / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * 2);
  QString any = QString::fromUtf16(units.data(), qsizetype(units.size()));
  std::string bytes = pm::toCp437(any);
  size_t characters = 0;
  for (qsizetype i = 0; i < any.size(); ++i, ++characters)
    if (any.at(i).isHighSurrogate() && i + 1 < any.size() && any.at(i + 1).isLowSurrogate()) ++i;
  FUZZ_CHECK(bytes.size() == characters);
  FUZZ_CHECK(bytes.find('\0') == std::string::npos);
  FUZZ_CHECK(pm::toCp437(pm::fromCp437(bytes.c_str(), int(bytes.size()))) == bytes);
  return 0;
}
