// Code page 437, the code page of the host's files, against Unicode: the one
// table both front ends show the files' texts through.
#pragma once

#include <cstddef>
#include <cstdint>

// The IBM PC glyph set, one Unicode character (all in the BMP) per byte.
// Bytes 1 to 31 and 127 are the graphic glyphs the host's screens show for
// them, never control characters; byte 0 ends a text and maps to 0.
extern const char16_t Cp437ToUnicode[256];

// The byte whose glyph is `c`, or 0 when `c` has no form in the code page.
// Besides the glyphs, a few look-alike letters (Greek beta and mu, the ohm
// sign) map to the glyph that shows them, and the control characters 1 to
// 31 and 127 keep their own value, so a text split on line breaks or tabs
// round-trips.
unsigned char UnicodeToCp437(char32_t c);

// The text of `n` bytes of code page 437 (ending early at a zero byte) as
// UTF-8 through the same table, for what leaves the program as text: a
// command's arguments, a message. At most outSize - 1 bytes and a zero
// byte are written, never half a character; 3 * n + 1 bytes always hold
// it all. Returns the length written.
size_t Cp437ToUtf8(const char* bytes, size_t n, char* out, size_t outSize);
