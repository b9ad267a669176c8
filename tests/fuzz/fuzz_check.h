// What a fuzz target asserts: a broken property prints the place and the
// property and aborts, so libFuzzer keeps the input as a crash and the
// replay run of the regular build fails with the same words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// A private directory on a memory file system for targets that need files,
// so that the many writes of a fuzz run never touch a disk. Returns its
// path; the same one for the whole run.
const char* FuzzScratchDir();
// Replaces the file at `path` with exactly these bytes.
void WriteFuzzFile(const char* path, const uint8_t* data, size_t size);
