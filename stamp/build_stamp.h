// The build's own identity, shared by the About box and every program's
// --version, so they can never disagree.
#pragma once

#include <cstdio>

// "Compiled Mmm dd yyyy, at hh:mm:ss", the build's own date and time.
extern const char* const BUILD_STAMP;
// The release number, "1.12", from the project's version.
extern const char* const PROGRAM_VERSION;
// The copyright and licence lines that end every --version.
extern const char* const PROGRAM_COPYRIGHT;

// What `PROGRAM --version` prints: the program's name with the product and
// release, the build stamp, the copyright and the licence, a line each.
void WriteVersion(FILE* out, const char* program);
