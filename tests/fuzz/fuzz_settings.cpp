// The settings file: any bytes as "kestrix2.ini" load as documented (the
// file's first 698 bytes over what the block held, the interval floor),
// the next save writes exactly the block's 698 bytes, and loading that
// file gives the same block again. Runs in a scratch directory of its own.
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz_check.h"
#include "settings/settings.h"

namespace {

std::vector<uint8_t> FileBytes(const char* name) {
  std::vector<uint8_t> out;
  int fd = open(name, O_RDONLY);
  if (fd < 0) return out;
  uint8_t buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  close(fd);
  return out;
}

std::vector<uint8_t> Image(const SettingsBlock& block) {
  std::vector<uint8_t> out(SETTINGS_FILE_SIZE);
  EncodeSettingsBlock(block, out.data());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(chdir(FuzzScratchDir()) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * size_t(SETTINGS_FILE_SIZE)) return -1;

  if (size >= size_t(SETTINGS_FILE_SIZE)) {
    SettingsBlock decoded;
    DecodeSettingsBlock(data, &decoded);
    FUZZ_CHECK(std::memcmp(Image(decoded).data(), data, SETTINGS_FILE_SIZE) == 0);
  }

  // The block holds a pattern before the load, so a short file shows
  // whether the bytes it lacks kept their previous values.
  std::vector<uint8_t> before(SETTINGS_FILE_SIZE);
  for (size_t i = 0; i < before.size(); ++i) before[i] = uint8_t(i * 7 + 3);
  DecodeSettingsBlock(before.data(), &settings);

  std::vector<uint8_t> expectedImage = before;
  if (size > 0) std::memcpy(expectedImage.data(), data, std::min(size, size_t(SETTINGS_FILE_SIZE)));
  SettingsBlock expected;
  DecodeSettingsBlock(expectedImage.data(), &expected);
  if (expected.updateInterval < 100) expected.updateInterval = 100;

  WriteFuzzFile(SETTINGS_FILE_NAME, data, size);
  FUZZ_CHECK(LoadSettings());
  FUZZ_CHECK(Image(settings) == Image(expected));

  char path[SETTINGS_PATH_LEN];
  SettingsUsernetPath(path);
  size_t pathLen = std::strlen(path);
  FUZZ_CHECK(pathLen <= size_t(SETTINGS_PATH_LEN - 1));
  FUZZ_CHECK(std::memcmp(path, settings.usernetPath, pathLen) == 0);
  FUZZ_CHECK(pathLen == SETTINGS_PATH_LEN - 1 || settings.usernetPath[pathLen] == '\0');

  FUZZ_CHECK(SaveSettings());
  std::vector<uint8_t> saved = FileBytes(SETTINGS_FILE_NAME);
  FUZZ_CHECK(saved == Image(settings));

  SettingsBlock loaded = settings;
  std::memset(&settings, 0, sizeof settings);
  FUZZ_CHECK(LoadSettings());
  FUZZ_CHECK(Image(settings) == Image(loaded));
  return 0;
}
