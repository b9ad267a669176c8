// Code page 437, the code page of the host's files, against Unicode: the one
// table both front ends show the files' texts through.
#pragma once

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
