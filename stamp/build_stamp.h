// The build's own identity, shared by the About box and every program's
// --version, so the two can never disagree.
#pragma once

// "Compiled Mmm dd yyyy, at hh:mm:ss", the build's own date and time.
extern const char* const BUILD_STAMP;
// The release number, "1.12", from the project's version.
extern const char* const PROGRAM_VERSION;
