// The settings record and its file "kestrix2.ini" in the current directory.
#pragma once

#include <cstdint>

constexpr int SETTINGS_FILE_SIZE = 698;
constexpr int SETTINGS_PATH_LEN = 150;
constexpr int SETTINGS_RESERVED_LEN = 504;
extern const char* const SETTINGS_FILE_NAME;  // "kestrix2.ini"
// What a first run offers, and what a settings file made for the monitor
// starts with.
constexpr int32_t SETTINGS_DEFAULT_INTERVAL = 1000;
constexpr int32_t SETTINGS_DEFAULT_PRIORITY = 5;

// The frame position in the window system's position record layout.
struct WindowPosRecord {
  uint32_t fl;
  int32_t cy, cx, y, x;
  uint32_t hwndInsertBehind, hwnd, ulReserved1, ulReserved2;
};

struct SettingsBlock {
  char usernetPath[SETTINGS_PATH_LEN];
  int32_t updateInterval;
  int32_t priorityDelta;
  uint8_t reserved[SETTINGS_RESERVED_LEN];
  WindowPosRecord windowPos;
};

// The one instance; zero at process start.
extern SettingsBlock settings;

void DecodeSettingsBlock(const uint8_t bytes[SETTINGS_FILE_SIZE], SettingsBlock* block);
void EncodeSettingsBlock(const SettingsBlock& block, uint8_t bytes[SETTINGS_FILE_SIZE]);

// True when "kestrix2.ini" is a regular file that was opened (what could
// be read is in the block, interval floor applied); false is a first run.
bool LoadSettings();
// True when the whole block was written and flushed to disk: in place over
// an existing file, or into a new file that gets the name only once whole.
// False when the file cannot be opened for writing or made (it is then left
// as it was, or there is still none) or when the write, the cut or the
// flush failed.
bool SaveSettings();

// The usernet path bounded to 149 characters and a zero byte, whatever the
// loaded bytes hold. `out` takes SETTINGS_PATH_LEN bytes.
void SettingsUsernetPath(char out[SETTINGS_PATH_LEN]);

// Makes `path` the usernet path, the rest of the field zero. False, the
// field untouched, when the path does not fit (SETTINGS_PATH_LEN - 1
// characters at most): cut short it would name another file.
bool SetSettingsUsernetPath(const char* path);
